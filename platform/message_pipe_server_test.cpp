#include "platform/message_pipe_server.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log_sink.hpp"
#include "platform/message_pipe.hpp"
#include "platform/testing/message_pipe_server.hpp"
#include "platform/testing/pipe_dir_fixture.hpp"

namespace hya::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPipe = "\\\\.\\pipe\\HalyardNotifier";

class MessagePipeServerTest : public testing::PipeDirFixture {
 protected:
  using PipeDirFixture::Path;
  std::string Path() const { return Path("HalyardNotifier"); }
};

// A client's connection made without the client class (for the cases it refuses to make).
int RawConnect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string Receive(MessagePipeInstance& server, std::uint32_t* code, std::size_t size = 4096, std::uint32_t wait = 2000) {
  std::string buf(size, '\0');
  std::size_t n = 99;
  *code = server.Receive(buf.data(), buf.size(), &n, wait);
  return buf.substr(0, n);
}

TEST_F(MessagePipeServerTest, MessagesPassWholeBothWaysAndEmptyOnesAreNotTheEnd) {
  MessagePipeInstance server;
  ASSERT_EQ(server.Create(kPipe), 0u);
  struct stat st;
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  MessagePipeClient client;
  ASSERT_EQ(client.Open(kPipe, 1000), 0u);
  ASSERT_EQ(server.WaitForClient(1000), 0u);

  // Client to server: each step's code and text, in order; the empty message
  // is one, the end comes only after the client closed.
  for (const char* text : {"", "{\"a\":1}", "", ""}) ASSERT_EQ(client.Send(text), 0u);
  client.Close();
  struct Step {
    std::uint32_t code;
    std::string text;
  };
  const Step steps[] = {{0, ""}, {0, "{\"a\":1}"}, {0, ""}, {0, ""}, {kErrorBrokenPipe, ""}, {kErrorBrokenPipe, ""}};
  for (const auto& step : steps) {
    std::uint32_t code;
    std::string got = Receive(server, &code);
    EXPECT_EQ(code, step.code) << step.text;
    EXPECT_EQ(got, step.text);
  }

  // Server to client, the longest message included (the buffer is forced for root).
  server.Disconnect();
  ASSERT_EQ(client.Open(kPipe, 1000), 0u);
  ASSERT_EQ(server.WaitForClient(1000), 0u);
  std::vector<std::string> texts = {"", "x", std::string(65536, 'b')};
  if (geteuid() == 0) texts.push_back(std::string(kMaxMessage, 'c'));
  for (const auto& t : texts) {
    ASSERT_EQ(server.Send(t.data(), t.size()), 0u) << t.size();
    std::string buf(512000, '\0');
    std::size_t n = 0;
    ASSERT_EQ(client.Receive(buf.data(), buf.size(), &n, 2000), 0u) << t.size();
    EXPECT_TRUE(buf.substr(0, n) == t) << n << " of " << t.size();
  }
}

TEST_F(MessagePipeServerTest, ReadCodes) {
  MessagePipeInstance server;
  ASSERT_EQ(server.Create(kPipe), 0u);
  struct Case {
    const char* what;
    std::vector<std::string> sent;  // by the client before the reads
    bool reset;                     // the client closes with something unread on its side
    bool close;                     // the client closes after sending
    std::size_t size;               // the reader's buffer
    std::vector<std::uint32_t> codes;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"nothing yet", {}, false, false, 16, {kWaitTimeout, kWaitTimeout}, {"", ""}},
      {"longer than the buffer, then the next", {"0123456789abcdefXYZ", "next"}, false, false, 16,
       {kErrorMoreData, 0, kWaitTimeout}, {"0123456789abcdef", "next", ""}},
      {"exactly the buffer", {"0123456789abcdef"}, false, false, 16, {0}, {"0123456789abcdef"}},
      {"empty, then closed", {""}, false, true, 16, {0, kErrorBrokenPipe}, {"", ""}},
      {"closed", {}, false, true, 16, {kErrorBrokenPipe}, {""}},
      {"reset", {}, true, true, 16, {kErrorBrokenPipe}, {""}},
  };
  for (const auto& c : cases) {
    int fd = RawConnect(Path());
    ASSERT_GE(fd, 0) << c.what;
    ASSERT_EQ(server.WaitForClient(1000), 0u) << c.what;
    for (const auto& t : c.sent) {
      ASSERT_EQ(send(fd, t.data(), t.size(), 0), static_cast<ssize_t>(t.size()));
    }
    if (c.reset) {
      ASSERT_EQ(server.Send("unread", 6), 0u);
    }
    if (c.close) close(fd);
    for (std::size_t i = 0; i < c.codes.size(); ++i) {
      std::uint32_t code;
      std::string got = Receive(server, &code, c.size, 50);
      EXPECT_EQ(code, c.codes[i]) << c.what << " #" << i;
      EXPECT_EQ(got, c.texts[i]) << c.what << " #" << i;
    }
    if (!c.close) close(fd);
    server.Disconnect();
  }
  std::uint32_t code;
  Receive(server, &code);
  EXPECT_EQ(code, kErrorPipeNotConnected);
  MessagePipeInstance none;
  Receive(none, &code);
  EXPECT_EQ(code, kErrorNoInstance);
}

TEST_F(MessagePipeServerTest, AReadWaitsItsTimeAndEndsWithTheMessageThatComes) {
  MessagePipeInstance server;
  ASSERT_EQ(server.Create(kPipe), 0u);
  MessagePipeClient client;
  ASSERT_EQ(client.Open(kPipe, 1000), 0u);
  ASSERT_EQ(server.WaitForClient(0), 0u);
  auto start = Clock::now();
  std::uint32_t code;
  Receive(server, &code, 64, 300);
  EXPECT_EQ(code, kWaitTimeout);
  EXPECT_GE(Clock::now() - start, 300ms);
  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(client.Send("late"), 0u);
  });
  EXPECT_EQ(Receive(server, &code, 64, 5000), "late");
  EXPECT_EQ(code, 0u);
  late.join();
}

TEST_F(MessagePipeServerTest, WaitForClientEndsByItsDeadlineAndTheInstanceServesTheNext) {
  MessagePipeInstance none;
  EXPECT_EQ(none.WaitForClient(10), kErrorNoInstance);
  EXPECT_EQ(none.Accept(), kErrorNoInstance);

  MessagePipeInstance server;
  ASSERT_EQ(server.Create(kPipe), 0u);
  EXPECT_EQ(server.Accept(), kErrorIoPending);
  auto start = Clock::now();
  EXPECT_EQ(server.WaitForClient(300), kErrorNoClient);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(server.WaitForConnectRequest(50), kWaitTimeout);

  // A client that connected before the wait is taken at once.
  MessagePipeClient client;
  ASSERT_EQ(client.Open(kPipe, 1000), 0u);
  start = Clock::now();
  EXPECT_EQ(server.WaitForClient(5000), 0u);
  EXPECT_LT(Clock::now() - start, 2s);  // not the 5 s of the wait
  EXPECT_TRUE(server.IsConnected());
  EXPECT_EQ(server.Accept(), 0u);  // connected already

  // One that connects during the wait ends it.
  server.Disconnect();
  client.Close();
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(client.Open(kPipe, 1000), 0u);
  });
  EXPECT_EQ(server.WaitForClient(5000), 0u);
  later.join();
}

TEST_F(MessagePipeServerTest, InstancesOfANameShareOneListenerThatGoesWithTheLast) {
  auto a = std::make_unique<MessagePipeInstance>();
  auto b = std::make_unique<MessagePipeInstance>();
  ASSERT_EQ(a->Create(kPipe), 0u);
  ASSERT_EQ(b->Create(Path()), 0u);  // the same path under its other name
  MessagePipeClient c1, c2;
  ASSERT_EQ(c1.Open(kPipe, 1000), 0u);
  ASSERT_EQ(a->WaitForClient(1000), 0u);
  ASSERT_EQ(c2.Open(kPipe, 1000), 0u);
  ASSERT_EQ(b->WaitForClient(1000), 0u);
  ASSERT_EQ(c1.Send("one"), 0u);
  ASSERT_EQ(c2.Send("two"), 0u);
  std::uint32_t code;
  EXPECT_EQ(Receive(*a, &code), "one");
  EXPECT_EQ(Receive(*b, &code), "two");

  a.reset();
  EXPECT_TRUE(fs::exists(Path()));
  EXPECT_EQ(c2.Send("still"), 0u);
  EXPECT_EQ(Receive(*b, &code), "still");
  b.reset();
  EXPECT_FALSE(fs::exists(Path()));
  EXPECT_EQ(c2.Send("gone"), kErrorNoData);

  // A new listener after the last one went.
  MessagePipeInstance again;
  EXPECT_EQ(again.Create(kPipe), 0u);
  EXPECT_TRUE(fs::exists(Path()));
}

TEST_F(MessagePipeServerTest, CreateCodes) {
  // 255 live instances of one name; the 256th is refused, and one comes free with a Close.
  std::vector<std::unique_ptr<MessagePipeInstance>> all;
  for (std::uint32_t i = 0; i < kMaxPipeInstances; ++i) {
    all.push_back(std::make_unique<MessagePipeInstance>());
    ASSERT_EQ(all.back()->Create(kPipe), 0u) << i;
  }
  MessagePipeInstance extra;
  EXPECT_EQ(extra.Create(kPipe), kErrorPipeBusy);
  EXPECT_FALSE(extra.IsOpen());
  EXPECT_EQ(extra.WaitForClient(0), kErrorNoInstance);
  all.pop_back();
  EXPECT_EQ(extra.Create(kPipe), 0u);
  all.clear();
  extra.Close();

  std::ofstream(Path("file")) << "keep";
  fs::create_directory(Path("open"));
  fs::permissions(Path("open"), fs::perms::all);
  MessagePipeInstance first_of_one;
  ASSERT_EQ(first_of_one.Create("\\\\.\\pipe\\one", {.max_instances = 1}), 0u);
  struct Case {
    std::string name;
    MessagePipeOptions options;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"\\\\.\\pipe\\one", {}, kErrorPipeBusy},  // the first instance's limit counts
      {"\\\\.\\pipe\\file", {}, kErrorAlreadyExists},
      {"\\\\.\\pipe\\", {}, kErrorInvalidName},
      {"\\\\.\\pipe\\" + std::string(120, 'n'), {}, kErrorFilenameExcedRange},
      {"\\\\.\\pipe\\x", {.max_instances = 0}, kErrorInvalidParameter},
      {"\\\\.\\pipe\\x", {.max_instances = 256}, kErrorInvalidParameter},
      {Path("no/such/folder/pipe"), {}, kErrorPathNotFound},
      {Path("file/pipe"), {}, kErrorPathNotFound},
      {Path("open/pipe"), {}, kErrorAccessDenied},
  };
  for (const auto& c : cases) {
    MessagePipeInstance i;
    EXPECT_EQ(i.Create(c.name, c.options), c.code) << c.name;
    EXPECT_FALSE(i.IsOpen()) << c.name;
  }
  if (geteuid() == 0) {  // a folder of another user
    fs::create_directory(Path("theirs"));
    ASSERT_EQ(chown(Path("theirs").c_str(), 65534, 65534), 0);
    MessagePipeInstance i;
    EXPECT_EQ(i.Create(Path("theirs/pipe")), kErrorAccessDenied);
    EXPECT_FALSE(fs::exists(Path("theirs/pipe")));
  }
  EXPECT_FALSE(fs::exists(Path("open/pipe")));
  std::ifstream in(Path("file"));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "keep");
}

TEST_F(MessagePipeServerTest, ALiveServerAtThePathIsLeftServingAndAStaleSocketIsReplaced) {
  {
    testing::MessagePipeServer other(Path(), {});
    MessagePipeInstance server;
    EXPECT_EQ(server.Create(kPipe), kErrorPipeBusy);
    EXPECT_FALSE(server.IsOpen());
    MessagePipeClient client;
    ASSERT_EQ(client.Open(kPipe, 1000), 0u);
    ASSERT_EQ(client.Send("to the first"), 0u);
    ASSERT_TRUE(other.WaitForMessages(1, 5s));
    EXPECT_EQ(other.Messages().back(), "to the first");
  }

  testing::MessagePipeServer::LeaveStaleSocket(Path());
  MessagePipeInstance server;
  ASSERT_EQ(server.Create(kPipe), 0u);
  MessagePipeClient client;
  ASSERT_EQ(client.Open(kPipe, 1000), 0u);
  ASSERT_EQ(server.WaitForClient(1000), 0u);
  ASSERT_EQ(client.Send("to the new one"), 0u);
  std::uint32_t code;
  EXPECT_EQ(Receive(server, &code), "to the new one");
}

TEST_F(MessagePipeServerTest, TheFolderIsMadeOrOpenedSoThatUsersReachIt) {
  std::vector<std::string> warnings;
  SetLogSink([&](LogLevel level, std::string_view line) {
    if (level == LogLevel::Warning) warnings.emplace_back(line);
  });
  setenv("HYA_PIPE_DIR", Path("made").c_str(), 1);
  {
    mode_t before = umask(077);
    MessagePipeInstance server;
    std::uint32_t code = server.Create(kPipe);
    umask(before);
    ASSERT_EQ(code, 0u);
    EXPECT_EQ(fs::status(Path("made")).permissions(), static_cast<fs::perms>(0755));
  }
  EXPECT_TRUE(warnings.empty());  // made as it is needed: nothing was changed
  if (geteuid() != 0) {
    SetLogSink(nullptr);
    GTEST_SKIP() << "a root-owned folder needs root";
  }
  // An existing folder gets the search bits others need, and only them, and the change is told.
  struct Case {
    mode_t mode, opened;
  };
  for (const Case c : {Case{0700, 0711}, Case{0750, 0751}, Case{0755, 0755}, Case{0711, 0711}}) {
    warnings.clear();
    std::string folder = Path("given" + std::to_string(c.mode));
    fs::create_directory(folder);
    fs::permissions(folder, static_cast<fs::perms>(c.mode));
    setenv("HYA_PIPE_DIR", folder.c_str(), 1);
    MessagePipeInstance server;
    ASSERT_EQ(server.Create(kPipe), 0u);
    EXPECT_EQ(fs::status(folder).permissions(), static_cast<fs::perms>(c.opened)) << std::oct << c.mode;
    if (c.mode == c.opened) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << std::oct << c.mode;
    char modes[32];
    std::snprintf(modes, sizeof modes, "mode %04o changed to %04o", c.mode, c.opened);
    EXPECT_NE(warnings[0].find(folder + " " + modes), std::string::npos) << warnings[0];
  }
  SetLogSink(nullptr);
}

// The agent pipe, one instance with backlog 0: the first agent is served, a
// second waits in the queue, a third finds the pipe busy until the first goes.
TEST_F(MessagePipeServerTest, OneInstanceWithNoBacklogLeavesAThirdClientBusy) {
  MessagePipeInstance server;
  ASSERT_EQ(server.Create(kPipe, {.backlog = 0}), 0u);
  MessagePipeClient first, second, third;
  ASSERT_EQ(first.Open(kPipe, 1000), 0u);
  ASSERT_EQ(server.WaitForClient(1000), 0u);
  ASSERT_EQ(second.Open(kPipe, 1000), 0u);
  ASSERT_EQ(second.Send("second"), 0u);
  auto start = Clock::now();
  EXPECT_EQ(third.Open(kPipe, 200), kErrorSemTimeout);
  EXPECT_GE(Clock::now() - start, 190ms);

  // The next instance replaces the first's (the agent thread's cycle): the
  // listener stays, and the second is served.
  first.Close();
  std::uint32_t code;
  Receive(server, &code);
  EXPECT_EQ(code, kErrorBrokenPipe);
  ASSERT_EQ(server.Create(kPipe, {.backlog = 0}), 0u);
  ASSERT_EQ(server.WaitForClient(1000), 0u);
  EXPECT_EQ(Receive(server, &code), "second");
  EXPECT_EQ(third.Open(kPipe, 1000), 0u);
}

TEST_F(MessagePipeServerTest, SendCodesAndTheFlush) {
  MessagePipeInstance server;
  ASSERT_EQ(server.Create(kPipe), 0u);
  EXPECT_EQ(server.Send("x", 1), kErrorPipeNotConnected);
  EXPECT_EQ(server.Flush(10), kErrorPipeNotConnected);
  EXPECT_EQ(SendMessageNow(-1, "x", 1), kErrorInvalidHandle);

  MessagePipeClient client;
  ASSERT_EQ(client.Open(kPipe, 1000), 0u);
  ASSERT_EQ(server.WaitForClient(1000), 0u);
  EXPECT_EQ(server.Flush(10), 0u);  // nothing sent

  // A client that does not read: the queue fills, and a send that does not fit fails at once.
  std::string text(4096, 'm');
  std::size_t sent = 0;
  std::uint32_t code = 0;
  auto start = Clock::now();
  while ((code = server.Send(text.data(), text.size())) == 0 && sent < 100000) ++sent;
  EXPECT_EQ(code, kErrorIoPending) << sent;
  EXPECT_LT(Clock::now() - start, 3s);  // no send waited for room
  EXPECT_GT(sent, 0u);
  start = Clock::now();
  EXPECT_EQ(server.Flush(200), kWaitTimeout);
  EXPECT_GE(Clock::now() - start, 190ms);

  // It reads slowly: the flush ends when it has read everything.
  std::thread reader([&] {
    std::string buf(8192, '\0');
    std::size_t n;
    for (std::size_t i = 0; i < sent; ++i) {
      if (client.Receive(buf.data(), buf.size(), &n, 2000) != 0) return;
      if (i % 20 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_EQ(server.Flush(10000), 0u);
  reader.join();

  // Longer than any send buffer: refused, the connection stays.
  std::string huge(4 << 20, 'h');
  EXPECT_EQ(server.Send(huge.data(), huge.size()), kErrorInvalidParameter);
  EXPECT_EQ(server.Send("ok", 2), 0u);

  // The client went: sends fail with "the pipe is being closed", a flush has nothing to wait for.
  EXPECT_EQ(server.Send("unread", 6), 0u);
  client.Close();
  EXPECT_EQ(server.Flush(1000), 0u);
  EXPECT_EQ(server.Send("x", 1), kErrorNoData);
}

}  // namespace
}  // namespace hya::platform
