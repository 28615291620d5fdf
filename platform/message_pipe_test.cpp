#include "platform/message_pipe.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/testing/message_pipe_server.hpp"
#include "platform/testing/pipe_dir_fixture.hpp"

namespace hya::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MessagePipeServer;
using Clock = std::chrono::steady_clock;

// An empty subclass, so these tests use the fixture's dir_ and Path() under their own suite name.
class MessagePipe : public testing::PipeDirFixture {};

TEST_F(MessagePipe, PipeNamesBecomeSocketPathsInThePipeFolder) {
  struct Case {
    std::string name;
    std::string path;  // "" when refused
    std::uint32_t code;
  };
  const std::string d = dir_.string();
  const std::string room(107 - d.size() - 1, 'n');  // d + "/" + room is 107 bytes
  // The "\\.\pipe\" prefix matches whatever the case of "pipe", and a name that already starts
  // with '/' is kept as it is. The test expects the bare prefix, a name holding '/', a name with
  // an embedded NUL and a name without the prefix to be refused as invalid names. For a d of 20
  // bytes, room is 86 bytes and the path is 107; one more 'n' makes 108, which leaves no room for
  // the NUL in the 108-byte sun_path.
  const Case cases[] = {
      {"\\\\.\\pipe\\HalyardNotifier", d + "/HalyardNotifier", 0},
      {"\\\\.\\PIPE\\HalyardNotifier", d + "/HalyardNotifier", 0},
      {"/var/run/other/sock", "/var/run/other/sock", 0},
      {"\\\\.\\pipe\\" + room, d + "/" + room, 0},
      {"\\\\.\\pipe\\" + room + "n", "", kErrorFilenameExcedRange},
      {"", "", kErrorInvalidName},
      {"\\\\.\\pipe\\", "", kErrorInvalidName},
      {"\\\\.\\pipe\\a/../../etc", "", kErrorInvalidName},
      {std::string("\\\\.\\pipe\\a\0b", 12), "", kErrorInvalidName},
      {std::string("/tmp/a\0b", 8), "", kErrorInvalidName},
      {"HalyardNotifier", "", kErrorInvalidName},
  };
  for (const auto& c : cases) {
    auto p = MessagePipePath(c.name);
    // A failure compares as the empty path and a success as code 0, so one table covers both
    // outcomes.
    EXPECT_EQ(p ? *p : "", c.path) << c.name;
    EXPECT_EQ(p ? 0u : p.error(), c.code) << c.name;
  }
  // With the variable gone, the test expects /run/hya whoever runs it.
  unsetenv("HYA_PIPE_DIR");
  EXPECT_EQ(MessagePipePath("\\\\.\\pipe\\HalyardNotifier").value_or(""), "/run/hya/HalyardNotifier");
}

TEST_F(MessagePipe, OpenRefusesWhatIsNoListeningMessageSocketAndWritesNothing) {
  std::ofstream(Path("file")) << "keep";
  fs::create_directory(Path("dir"));
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  MessagePipeServer::LeaveStaleSocket(Path("stale"));
  // A listening byte-stream socket: something listens at "stream", but it is not a message socket,
  // so the test expects invalid function rather than a connection.
  int stream = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, Path("stream").c_str());
  ASSERT_EQ(bind(stream, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(stream, 4), 0);
  fs::create_directory(Path("open"));
  // perms::all lets others write to the folder, and Open is expected to refuse a pipe inside it
  // with access denied; Accepted() staying 0 below shows that no connection was made.
  fs::permissions(Path("open"), fs::perms::all);
  MessagePipeServer in_open(Path("open/pipe"), {});

  struct Case {
    std::string name;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"\\\\.\\pipe\\missing", kErrorFileNotFound},  {"\\\\.\\pipe\\stale", kErrorFileNotFound},
      {Path("nofolder/pipe"), kErrorFileNotFound},    {"\\\\.\\pipe\\file", kErrorInvalidFunction},
      {"\\\\.\\pipe\\dir", kErrorInvalidFunction},    {"\\\\.\\pipe\\fifo", kErrorInvalidFunction},
      {"\\\\.\\pipe\\stream", kErrorInvalidFunction}, {Path("open/pipe"), kErrorAccessDenied},
  };
  for (const auto& c : cases) {
    MessagePipeClient client;
    EXPECT_EQ(client.Open(c.name, 1000), c.code) << c.name;
    EXPECT_FALSE(client.IsOpen()) << c.name;
  }
  // Afterwards the regular file still holds "keep", in_open accepted nothing and no "missing"
  // entry appeared, so the refused opens left no trace.
  close(stream);
  std::ifstream in(Path("file"));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "keep");
  EXPECT_EQ(in_open.Accepted(), 0u);
  EXPECT_EQ(fs::directory_entry(Path("missing")).exists(), false);
}

TEST_F(MessagePipe, ListenerOrFolderOfAnotherUserIsRefusedBeforeAnythingIsSent) {
  // Listening under another uid or chowning a folder needs root; other users skip the test.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  {
    MessagePipeServer other(Path("other"), {.uid = 65534});
    MessagePipeClient client;
    EXPECT_EQ(client.Open("\\\\.\\pipe\\other", 1000), kErrorAccessDenied);
    // No message arrives within 200 ms, so nothing was sent before the refusal.
    EXPECT_FALSE(other.WaitForMessages(1, 200ms));
  }
  fs::create_directory(Path("theirs"));
  // Here our own server listens, but its folder belongs to another uid, which the test expects to
  // be enough for a refusal.
  ASSERT_EQ(chown(Path("theirs").c_str(), 65534, 65534), 0);
  MessagePipeServer theirs(Path("theirs/pipe"), {});
  MessagePipeClient client;
  EXPECT_EQ(client.Open(Path("theirs/pipe"), 1000), kErrorAccessDenied);
  EXPECT_EQ(theirs.Accepted(), 0u);
}

TEST_F(MessagePipe, SendsEachTextAsOneWholeMessageAndRefusesLongerOnes) {
  MessagePipeServer server(Path("pipe"), {});
  MessagePipeClient client;
  ASSERT_EQ(client.Open("\\\\.\\pipe\\pipe", 1000), 0u);
  // The cases include the empty text, a one-byte text and texts of 4 KiB and 64 KiB.
  std::vector<std::string> texts = {"", "{", std::string(4096, 'a'), std::string(65536, 'b')};
  if (geteuid() == 0) texts.push_back(std::string(kMaxMessage, 'c'));  // the buffer is forced
  for (const auto& t : texts) EXPECT_EQ(client.Send(t), 0u) << t.size();
  // Sends of one byte past kMaxMessage and of 1 MiB are refused. "after" still succeeds, so a
  // refused send leaves the client usable.
  EXPECT_EQ(client.Send(std::string(kMaxMessage + 1, 'd')), kErrorInvalidParameter);
  EXPECT_EQ(client.Send(std::string(1 << 20, 'e')), kErrorInvalidParameter);
  EXPECT_EQ(client.Send("after"), 0u);
  texts.push_back("after");
  ASSERT_TRUE(server.WaitForMessages(texts.size(), 5s));
  auto got = server.Messages();
  ASSERT_EQ(got.size(), texts.size());
  // Each text arrives as one message, in the order sent and byte for byte, the empty one included.
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_TRUE(got[i] == texts[i]) << i << ": " << got[i].size() << " bytes";

  // A second Close is accepted, and a Send after Close gives invalid handle.
  client.Close();
  client.Close();
  EXPECT_EQ(client.Send("x"), kErrorInvalidHandle);
}

TEST_F(MessagePipe, ASendAfterTheServerClosedFailsAtOnce) {
  MessagePipeServer server(Path("pipe"), {.close_after = 1});
  MessagePipeClient client;
  ASSERT_EQ(client.Open("\\\\.\\pipe\\pipe", 1000), 0u);
  EXPECT_EQ(client.Send("one"), 0u);
  ASSERT_TRUE(server.WaitForMessages(1, 5s));
  // The loop waits up to 5 s, in 5 ms steps, until the server reports no connection, so the second
  // send meets a closed peer instead of racing the close.
  for (auto until = Clock::now() + 5s; server.Connected() != 0 && Clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  auto start = Clock::now();
  // The send fails with no data in under 1 s instead of blocking.
  EXPECT_EQ(client.Send("two"), kErrorNoData);
  EXPECT_LT(Clock::now() - start, 1s);
}

// Signals that interrupt the wait for a busy pipe do not end it, nor extend it.
TEST_F(MessagePipe, InterruptedWaitForABusyPipeKeepsItsBound) {
  struct sigaction sa{}, old{};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);  // no SA_RESTART: the connect returns EINTR
  sigaction(SIGUSR1, &sa, &old);
  // The test expects every connect to this server to find it busy, so Open waits until its 300 ms
  // bound and ends with kErrorSemTimeout.
  MessagePipeServer server(Path("busy"), {.full_backlog = true});
  std::atomic<bool> done{false};
  pthread_t self = pthread_self();
  // The thread signals the test thread every 20 ms, about 15 interruptions during the 300 ms wait.
  std::thread pester([&] {
    while (!done) {
      pthread_kill(self, SIGUSR1);
      std::this_thread::sleep_for(20ms);
    }
  });
  MessagePipeClient client;
  auto start = Clock::now();
  std::uint32_t code = client.Open("\\\\.\\pipe\\busy", 300);
  auto took = Clock::now() - start;
  done = true;
  pester.join();
  // The old handler is restored only after the join, because SIGUSR1's default action ends the
  // process.
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(code, kErrorSemTimeout);
  // At least 290 ms shows that the signals did not end the wait early; under 1 s shows that they
  // did not restart its 300 ms each time.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1000ms);
}

}  // namespace
}  // namespace hya::platform
