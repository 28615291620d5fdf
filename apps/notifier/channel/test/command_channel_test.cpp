/*
 * Exercises CWin32PipeChannel over the platform's message pipes, kept as socket files in a fresh
 * temporary directory for each test. Tests make server channels with Service and client channels
 * with Connect, pair them with WaitForClient, then check return codes, message contents,
 * descriptor counts and the trace lines that TraceCapture collects. One test forks a second
 * process to hold a live server, and the timing checks use loose bounds around the short read
 * wait.
 */
#include "apps/notifier/channel/command_channel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "apps/notifier/common/debug_trace.hpp"
#include "apps/notifier/common/test/trace_capture.hpp"
#include "platform/message_pipe.hpp"
#include "platform/testing/message_pipe_server.hpp"

namespace hya::notifier {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Read waits of the tests: short, so that a 258 costs little.
constexpr std::uint32_t kTestReadWaitMs = 200;

class CommandChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp gives each run its own directory, so concurrent runs never share pipe paths.
    char tmpl[] = "/tmp/ncc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Points the platform layer's pipe paths into the temporary directory; all masks are opened so
    // the trace checks see every line.
    setenv("HYA_PIPE_DIR", dir_.c_str(), 1);
    SetTraceMasks({0xFFFF, 0xFFFFFFFF});
  }
  void TearDown() override {
    SetTraceMasks({});
    unsetenv("HYA_PIPE_DIR");
    fs::remove_all(dir_);
  }
  // The file that a channel name maps to, used to plant a directory or a stale socket there or to
  // check that it is gone.
  std::string Path(const std::string& name) const { return (dir_ / ("HalyardNotifier" + name)).string(); }
  // The traces so far that begin with prefix.
  std::vector<std::string> Traces(const std::string& prefix) {
    // Take empties the capture, so each call sees only the traces since the last Take, whatever
    // their prefix.
    std::vector<std::string> got;
    for (auto& t : log_.Take())
      if (t.rfind(prefix, 0) == 0) got.push_back(t);
    return got;
  }

  fs::path dir_;
  testing::TraceCapture log_;
};

// Uses EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a value; on
// failure the channel is still returned.
std::unique_ptr<CWin32PipeChannel> NewServer(const std::string& name = "ui") {
  auto server = std::make_unique<CWin32PipeChannel>(name, kTestReadWaitMs);
  EXPECT_EQ(server->Service(), 0u);
  return server;
}

std::unique_ptr<CWin32PipeChannel> NewClient(const std::string& name = "ui") {
  auto client = std::make_unique<CWin32PipeChannel>(name, kTestReadWaitMs);
  EXPECT_EQ(client->Connect(1000), 0u);
  return client;
}

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  // The iterator's own descriptor is counted in every call alike, so two counts can be compared.
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// F_GETFD fails on a number that no descriptor holds.
bool IsOpenFd(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST_F(CommandChannelTest, PipeNamesAndRoles) {
  EXPECT_EQ(PipeNameOf(""), "\\\\.\\pipe\\HalyardNotifier");
  EXPECT_EQ(PipeNameOf("ui"), "\\\\.\\pipe\\HalyardNotifierui");
  // A 200-character name keeps its first 180 characters.
  EXPECT_EQ(PipeNameOf(std::string(200, 'n')), "\\\\.\\pipe\\HalyardNotifier" + std::string(180, 'n'));

  CWin32PipeChannel fresh("ui");
  EXPECT_EQ(fresh.GetRole(), kRoleNone);
  EXPECT_EQ(fresh.GetCommunicationMode(), COMM_MODE_SYNCHRONOUS);
  EXPECT_EQ(fresh.Handle(), -1);
  EXPECT_EQ(fresh.SetOption(5), 0u);
  EXPECT_EQ(fresh.Poll(), 0u);
  // Before Service there is no instance, so the wait gives 9; the Take below drops its trace.
  EXPECT_EQ(fresh.WaitForClient(10), 9u);
  log_.Take();
  EXPECT_EQ(fresh.SetCommunicationMode(COMM_MODE_ASYNCHRONOUS), 0u);
  EXPECT_EQ(fresh.GetCommunicationMode(), COMM_MODE_ASYNCHRONOUS);
  // A mode of 7 is stored as given and traced under the synchronous name, as the second expected
  // trace shows.
  EXPECT_EQ(fresh.SetCommunicationMode(7), 0u);
  EXPECT_EQ(fresh.GetCommunicationMode(), 7);
  EXPECT_EQ(Traces("Win32Pipe"),
            (std::vector<std::string>{"Win32Pipe communication mode Changed to [COMM_MODE_ASYNCHRONOUS] (SetCommunicationMode)",
                                      "Win32Pipe communication mode Changed to [COMM_MODE_SYNCHRONOUS] (SetCommunicationMode)"}));

  // The role is set by the step, also when it fails.
  CWin32PipeChannel client("none");
  // With no socket at the path, Connect gives the platform's file-not-found code, and the role is
  // still Client.
  EXPECT_EQ(client.Connect(100), platform::kErrorFileNotFound);
  EXPECT_EQ(client.GetRole(), kRoleClient);
  EXPECT_EQ(Traces("Failed to wait"),
            std::vector<std::string>{"Failed to wait named pipe [\\\\.\\pipe\\HalyardNotifiernone][2] (Connect)"});
  // A directory at the socket path makes Service fail with already-exists (183 in the trace), and
  // WaitForClient still gives 9.
  fs::create_directory(Path("dir"));
  CWin32PipeChannel server("dir");
  EXPECT_EQ(server.Service(), platform::kErrorAlreadyExists);
  EXPECT_EQ(server.GetRole(), kRoleServer);
  EXPECT_EQ(server.WaitForClient(10), 9u);
  EXPECT_EQ(Traces("Failed to create"),
            std::vector<std::string>{"Failed to create a named pipe [\\\\.\\pipe\\HalyardNotifierdir](Err=183). (Service)"});
}

// The channel's edge cases, one row each. Unless a row says otherwise, a
// server channel "ui" and a connected client channel are ready.
TEST_F(CommandChannelTest, EdgeCases) {
  struct Env {
    std::unique_ptr<CWin32PipeChannel> server, client;
    // Two full-size buffers let a case tell which one a read that completed late wrote into.
    std::vector<char> buffer = std::vector<char>(kChannelBufferSize, '\0');
    std::vector<char> other = std::vector<char>(kChannelBufferSize, '\0');
    std::size_t count = 0;
    // As the readers do: one byte of the buffer stays for the NUL.
    std::uint32_t Read(CWin32PipeChannel& ch, std::vector<char>& into) {
      // Preset so a read that leaves count alone shows up in the checks.
      count = 12345;
      // Passes 511999 as the size, leaving the buffer's last byte for a NUL.
      return ch.Read(into.data(), kMaxChannelMessage, &count);
    }
  };
  struct Case {
    const char* what;
    bool connected;                       // the client is connected and taken before act
    std::function<std::uint32_t(Env&)> act;
    std::uint32_t code;                   // of act
    std::function<void(Env&)> check;      // afterwards
  };
  const Case cases[] = {
      {"a client that connects between Service and WaitForClient is taken at once", false,
       [](Env& e) {
         // The client connects before the wait starts, so its pending connection is taken at once.
         e.client = NewClient();
         auto start = Clock::now();
         std::uint32_t code = e.server->WaitForClient(5000);
         EXPECT_LT(Clock::now() - start, 2s);  // not the 5 s of the wait
         return code;
       },
       0,
       [](Env& e) {
         EXPECT_EQ(e.client->Write("hi", 2), 0u);
         EXPECT_EQ(e.Read(*e.server, e.buffer), 0u);
         EXPECT_EQ(std::string(e.buffer.data(), e.count), "hi");
       }},
      {"WaitForClient with no client gives 4 after its time; the instance serves the next", false,
       [](Env& e) {
         auto start = Clock::now();
         std::uint32_t code = e.server->WaitForClient(500);
         auto took = Clock::now() - start;
         // Loose bounds around the 500 ms wait allow for scheduler delays.
         EXPECT_GE(took, 400ms);
         EXPECT_LT(took, 4s);
         return code;
       },
       4,
       [](Env& e) {
         // The client connects 100 ms into the wait, on the same instance that just timed out.
         std::thread later([&] {
           std::this_thread::sleep_for(100ms);
           e.client = NewClient();
         });
         EXPECT_EQ(e.server->WaitForClient(5000), 0u);
         later.join();
         EXPECT_EQ(e.client->Write("next", 4), 0u);
         EXPECT_EQ(e.Read(*e.server, e.buffer), 0u);
         EXPECT_EQ(std::string(e.buffer.data(), e.count), "next");
       }},
      {"a Read that timed out is completed by the next, into the first buffer, once", true,
       [](Env& e) {
         // This read times out with e.buffer as its target and stays pending; the third call
         // passes e.other, yet the message lands in e.buffer and e.other keeps its 'o' fill.
         std::uint32_t code = e.Read(*e.server, e.buffer);
         EXPECT_EQ(code, 258u);
         EXPECT_EQ(e.Read(*e.server, e.buffer), 258u);  // still the same pending read
         EXPECT_EQ(e.client->Write("late", 4), 0u);
         std::fill(e.other.begin(), e.other.end(), 'o');
         return e.Read(*e.server, e.other);
       },
       0,
       [](Env& e) {
         EXPECT_EQ(e.count, 4u);
         EXPECT_EQ(std::string(e.buffer.data(), 4), "late");
         EXPECT_EQ(e.other[0], 'o');
         // Once completed, no read is pending, so this 258 is a new wait and "late" is not
         // delivered twice.
         EXPECT_EQ(e.Read(*e.server, e.buffer), 258u);  // not doubled
         EXPECT_EQ(e.client->Write("then", 4), 0u);
         EXPECT_EQ(e.Read(*e.server, e.buffer), 0u);     // a new read: what is there, at once
         EXPECT_EQ(std::string(e.buffer.data(), e.count), "then");
       }},
      {"a 600000-byte message from a client makes the Read fail with 234", true,
       [](Env& e) {
         // 600000 bytes exceed the 512000-byte buffer; the whole message is consumed, so the next
         // read times out.
         std::string big(600000, 'b');
         EXPECT_EQ(e.client->Write(big.data(), big.size()), 0u);
         return e.Read(*e.server, e.buffer);
       },
       234,
       [](Env& e) { EXPECT_EQ(e.Read(*e.server, e.buffer), 258u); }},  // consumed, nothing left
      {"a peer that closed gives 109", true,
       [](Env& e) {
         // After the client's Disconnect, every later read gives 109, not only the first.
         EXPECT_EQ(e.client->Disconnect(), 0u);
         return e.Read(*e.server, e.buffer);
       },
       109, [](Env& e) { EXPECT_EQ(e.Read(*e.server, e.buffer), 109u); }},
      {"a peer that closes during the wait gives 109", true,
       [](Env& e) {
         EXPECT_EQ(e.Read(*e.server, e.buffer), 258u);
         // Destroying the client while the server's read is pending ends that read with 109
         // instead of the read wait running out.
         e.client.reset();
         return e.Read(*e.server, e.buffer);
       },
       109, nullptr},
      {"SetCommunicationMode(1) after Connect gives 7 and leaves the mode", true,
       [](Env& e) { return e.client->SetCommunicationMode(COMM_MODE_ASYNCHRONOUS); }, 7,
       [](Env& e) {
         EXPECT_EQ(e.client->GetCommunicationMode(), COMM_MODE_SYNCHRONOUS);
         EXPECT_EQ(e.server->SetCommunicationMode(COMM_MODE_ASYNCHRONOUS), 7u);
         EXPECT_EQ(e.server->GetCommunicationMode(), COMM_MODE_SYNCHRONOUS);
       }},
      {"destroying a client channel after Disconnect closes its descriptor once", true,
       [](Env& e) {
         // Checks that Disconnect frees the descriptor and the destructor does not close it again:
         // dup2 puts /dev/null on the freed number, and a second close would leave IsOpenFd false.
         int fd = e.client->Handle();
         EXPECT_GE(fd, 0);
         int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
         std::uint32_t code = e.client->Disconnect();
         EXPECT_EQ(e.client->Handle(), -1);
         // The number is taken by a descriptor of ours that a second close would end.
         EXPECT_EQ(dup2(null, fd), fd);
         close(null);
         e.client.reset();
         EXPECT_TRUE(IsOpenFd(fd));
         close(fd);
         return code;
       },
       0, [](Env& e) { EXPECT_EQ(e.Read(*e.server, e.buffer), 109u); }},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case text.
    SCOPED_TRACE(c.what);
    Env e;
    e.server = NewServer();
    if (c.connected) {
      e.client = NewClient();
      // ASSERT, so a case that needs a connection never runs without one.
      ASSERT_EQ(e.server->WaitForClient(1000), 0u);
    }
    EXPECT_EQ(c.act(e), c.code);
    if (c.check) c.check(e);
  }
}

TEST_F(CommandChannelTest, TheLongestMessageArrivesWholeAndOneMoreByteIs234) {
  // Unprivileged send buffers cannot hold 512000 bytes, so the test is skipped.
  if (geteuid() != 0) GTEST_SKIP() << "send buffers for 512000 bytes need root";
  auto server = NewServer();
  auto client = NewClient();
  ASSERT_EQ(server->WaitForClient(1000), 0u);
  std::vector<char> buffer(kChannelBufferSize);
  struct Case {
    CWin32PipeChannel* from;
    CWin32PipeChannel* to;
    std::size_t size;
    std::uint32_t code;
  };
  const Case cases[] = {
      {server.get(), client.get(), kMaxChannelMessage, 0},
      {server.get(), client.get(), kChannelBufferSize, 234},
      {client.get(), server.get(), kMaxChannelMessage, 0},
      {client.get(), server.get(), kChannelBufferSize, 234},
  };
  // Masks out relay traces so half-megabyte payloads are not written to the log.
  SetTraceMasks({0xFFFF, 0xFFFFFFFF & ~kTraceRelay});  // no half-megabyte traces
  for (const auto& c : cases) {
    std::string text(c.size, '\0');
    // A repeating alphabet, so a shifted or lost byte fails the compare.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    std::size_t written = 0, got = 0;
    ASSERT_EQ(c.from->Write(text.data(), text.size(), &written), 0u) << c.size;
    EXPECT_EQ(written, c.size);
    EXPECT_EQ(c.to->Read(buffer.data(), kMaxChannelMessage, &got), c.code) << c.size;
    if (c.code == 0) {
      EXPECT_EQ(got, c.size);
      EXPECT_TRUE(std::string(buffer.data(), got) == text);
    }
  }
  // Both messages were already there when the 234 cases read, so the read failed at once and
  // traced this line.
  EXPECT_EQ(Traces("ReadFile <--").size(), 2u);  // the 234s of reads that completed at once
}

TEST_F(CommandChannelTest, AnEmptyMessageIsNotTheEnd) {
  auto server = NewServer("");
  auto client = NewClient("");
  ASSERT_EQ(server->WaitForClient(1000), 0u);
  ASSERT_EQ(client->Write("", 0), 0u);
  ASSERT_EQ(client->Write("msg", 3), 0u);
  char buffer[64];
  std::size_t got = 99;
  // A message of zero bytes gives 0 with count 0, not 109 as a closed peer does.
  EXPECT_EQ(server->Read(buffer, sizeof buffer, &got), 0u);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(server->Read(buffer, sizeof buffer, &got), 0u);
  EXPECT_EQ(std::string(buffer, got), "msg");
  // And an empty one that arrives during the wait.
  log_.Take();
  EXPECT_EQ(server->Read(buffer, sizeof buffer, &got), 258u);
  ASSERT_EQ(client->Write("", 0), 0u);
  // An empty message that completes a pending read is also 0 bytes.
  EXPECT_EQ(server->Read(buffer, sizeof buffer, &got), 0u);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(Traces("ReadFile"), std::vector<std::string>{"ReadFile 0 bytes.() (Read)"});
  client.reset();
  EXPECT_EQ(server->Read(buffer, sizeof buffer, &got), 109u);
}

TEST_F(CommandChannelTest, The256thInstanceIsBusy) {
  std::vector<std::unique_ptr<CWin32PipeChannel>> all;
  // 255 server instances of "ui" are opened before one more is tried.
  for (int i = 0; i < 255; ++i) all.push_back(NewServer());
  log_.Take();
  CWin32PipeChannel extra("ui");
  // One more instance gives 231 and creates nothing, so its wait gives 9.
  EXPECT_EQ(extra.Service(), 231u);
  EXPECT_EQ(extra.WaitForClient(10), 9u);
  EXPECT_EQ(Traces("Failed to create"),
            std::vector<std::string>{"Failed to create a named pipe [\\\\.\\pipe\\HalyardNotifierui](Err=231). (Service)"});
  // The others serve on.
  auto client = NewClient();
  // Checks that an existing instance still accepts the new client.
  EXPECT_EQ(all[100]->WaitForClient(1000), 0u);
}

// A live server in another process keeps the path; a second one is refused
// and the first goes on serving.
TEST_F(CommandChannelTest, ASecondLiveServerAtThePathIsBusyAndTheFirstServesOn) {
  // ready carries the child's Service result; result carries the first message the child reads
  // back to the parent.
  int ready[2], result[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(result), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The first server: serves agents until one sends a message (or 10 s pass).
    CWin32PipeChannel first("", kTestReadWaitMs);
    // 'r' for a working server, 'f' otherwise.
    char c = first.Service() == 0 ? 'r' : 'f';
    (void)!write(ready[1], &c, 1);
    char buffer[64];
    std::size_t got = 0;
    for (auto until = Clock::now() + 10s; Clock::now() < until;) {
      // A wait that ends without a client simply loops until the 10-second deadline.
      if (first.WaitForClient(1000) != 0) continue;
      std::uint32_t code;
      // Spins on 258 until a message arrives or the deadline passes.
      while ((code = first.Read(buffer, sizeof buffer, &got)) == 258 && Clock::now() < until) {
      }
      if (code == 0) {
        (void)!write(result[1], buffer, got);
        break;
      }
      // A client that left without a message is dropped so the next WaitForClient can take
      // another.
      first.Disconnect();  // a client that was there and went
    }
    // _exit skips atexit handlers and static destructors, so the child does not run the test
    // framework's teardown.
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  close(ready[1]);
  // With the write ends closed in the parent, the reads below see end of file if the child exits
  // without writing, instead of blocking.
  close(result[1]);
  char c = 0;
  // Blocks until the child reports, so the second Service meets a live server.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'r');

  CWin32PipeChannel second("", kTestReadWaitMs);
  EXPECT_EQ(second.Service(), 231u);
  EXPECT_TRUE(fs::exists(Path("")));
  // (The refused server's probe may have been the first's client: one that
  // was there and went, as the agent thread sees it.)
  platform::MessagePipeClient agent;
  // A platform client sends to the unsuffixed pipe; the child must read the message and send it
  // back through result.
  ASSERT_EQ(agent.Open("\\\\.\\pipe\\HalyardNotifier", 2000), 0u);
  ASSERT_EQ(agent.Send("to the first"), 0u);
  std::string got;
  char buffer[64];
  ssize_t n = read(result[0], buffer, sizeof buffer);
  if (n > 0) got.assign(buffer, static_cast<std::size_t>(n));
  int status = 0;
  waitpid(pid, &status, 0);
  close(ready[0]);
  close(result[0]);
  EXPECT_EQ(got, "to the first");
}

TEST_F(CommandChannelTest, AStaleSocketIsReplaced) {
  // Leaves a socket file with no listener at the path; Service must replace it.
  platform::testing::MessagePipeServer::LeaveStaleSocket(Path("ui"));
  auto server = NewServer();
  auto client = NewClient();
  ASSERT_EQ(server->WaitForClient(1000), 0u);
  ASSERT_EQ(server->Write("fresh", 5), 0u);
  char buffer[64];
  std::size_t got = 0;
  EXPECT_EQ(client->Read(buffer, sizeof buffer, &got), 0u);
  EXPECT_EQ(std::string(buffer, got), "fresh");
}

TEST_F(CommandChannelTest, ConnectionCyclesLeaveNoDescriptorBehind) {
  // Runs both patterns once: a fresh server channel for each client, and one server channel reused
  // with Disconnect.
  auto cycle = [](CWin32PipeChannel& agent_server) {
    // The UI pipe's way: a new server channel for every client, destroyed with it.
    auto server = NewServer();
    auto client = NewClient();
    EXPECT_EQ(server->WaitForClient(1000), 0u);
    EXPECT_EQ(server->Write("{}", 2), 0u);
    char buffer[16];
    std::size_t got = 0;
    EXPECT_EQ(client->Read(buffer, sizeof buffer, &got), 0u);
    client.reset();
    server.reset();
    // The agent pipe's way: one server channel, Disconnect between clients.
    auto agent = NewClient("");
    EXPECT_EQ(agent_server.WaitForClient(1000), 0u);
    EXPECT_EQ(agent->Write("{}", 2), 0u);
    EXPECT_EQ(agent_server.Read(buffer, sizeof buffer, &got), 0u);
    EXPECT_EQ(agent->Disconnect(), 0u);
    EXPECT_EQ(agent_server.Disconnect(), 0u);
  };
  auto agent_server = NewServer("");
  // The first cycle runs before the count, since the first trace opens a descriptor that stays.
  cycle(*agent_server);  // the first trace opens the log's socket
  std::size_t before = OpenDescriptors();
  for (int i = 0; i < 100; ++i) cycle(*agent_server);
  // A hundred cycles must leave the same number of descriptors open.
  EXPECT_EQ(OpenDescriptors(), before);
  agent_server.reset();
  // Destroying the servers removes their socket files.
  EXPECT_FALSE(fs::exists(Path("")));
  EXPECT_FALSE(fs::exists(Path("ui")));
}

TEST_F(CommandChannelTest, AStalledReaderFailsTheWriteAndIsNotWaitedFor) {
  auto server = NewServer();
  auto client = NewClient();
  ASSERT_EQ(server->WaitForClient(1000), 0u);
  std::string text(4096, 's');
  std::uint32_t code = 0;
  // Writes 4 kB messages with no reader until one cannot be queued; the 100000 cap bounds the
  // loop.
  for (int i = 0; i < 100000 && code == 0; ++i) code = server->Write(text.data(), text.size());
  EXPECT_EQ(code, 997u);
  log_.Take();
  auto start = Clock::now();
  server.reset();
  // After a failed write, the destructor returns without the 2-second flush wait and traces no
  // flush failure.
  EXPECT_LT(Clock::now() - start, 1s);  // not the 2 s of a flush
  EXPECT_TRUE(Traces("Failed to Flush").empty());
}

TEST_F(CommandChannelTest, TheFlushWaitsForAReadingClientButNoLongerThanTwoSeconds) {
  // A client that reads slowly gets everything before the server end closes.
  auto server = NewServer();
  auto client = NewClient();
  ASSERT_EQ(server->WaitForClient(1000), 0u);
  // 25 messages of about 8 kB, some 200 kB in all.
  constexpr int kMessages = 25;  // 200 kB: within the send buffer that needs no privilege
  for (int i = 0; i < kMessages; ++i) {
    std::string text = std::to_string(i) + std::string(8000, '.');
    ASSERT_EQ(server->Write(text.data(), text.size()), 0u) << i;
  }
  std::atomic<int> taken{0};
  std::uint32_t last = 0;
  // Counts messages in order by their leading number; atoi("7.....") gives 7, and a message counts
  // only when its number is the next one expected.
  std::thread reader([&] {
    std::vector<char> buffer(kChannelBufferSize);
    std::size_t got = 0;
    while ((last = client->Read(buffer.data(), kMaxChannelMessage, &got)) == 0 || last == 258) {
      if (last == 0 && std::atoi(buffer.data()) == taken) ++taken;
      std::this_thread::sleep_for(20ms);
    }
  });
  log_.Take();
  auto start = Clock::now();
  // Destroying the server waits while the reader drains the rest, 25 reads 20 ms apart.
  server.reset();
  auto took = Clock::now() - start;
  int taken_by_then = taken;
  reader.join();
  // The close waited for the reader (which takes its last message just before it counts it).
  EXPECT_GE(taken_by_then, kMessages - 1);
  EXPECT_GE(took, 400ms);  // 25 reads 20 ms apart
  EXPECT_TRUE(Traces("Failed to Flush").empty());
  EXPECT_EQ(taken, kMessages);
  // The reader stops on 109 once the server end has closed.
  EXPECT_EQ(last, 109u);

  // A client that never reads holds the server end's close for 2 seconds, not longer.
  server = NewServer();
  client = NewClient();
  ASSERT_EQ(server->WaitForClient(1000), 0u);
  ASSERT_EQ(server->Write("unread", 6), 0u);
  log_.Take();
  start = Clock::now();
  // With a message left unread, the close waits about 2 seconds, then traces the flush failure
  // with 258.
  server.reset();
  took = Clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(Traces("Failed to Flush"), std::vector<std::string>{"Failed to FlushFileBuffers() [258] (~CWin32PipeChannel)"});
}

TEST_F(CommandChannelTest, ServiceAgainReplacesTheInstanceAndKeepsAWaitingAgent) {
  auto server = NewServer("");
  auto first = NewClient("");
  ASSERT_EQ(server->WaitForClient(1000), 0u);
  // The second client connects while the first is served and waits in the queue.
  auto second = NewClient("");  // waits in the queue
  ASSERT_EQ(second->Write("second", 6), 0u);
  ASSERT_EQ(first->Disconnect(), 0u);
  char buffer[64];
  std::size_t got = 0;
  EXPECT_EQ(server->Read(buffer, sizeof buffer, &got), 109u);
  EXPECT_EQ(server->Disconnect(), 0u);
  // Service again after Disconnect makes a new instance, and the queued client is still accepted
  // with its message.
  EXPECT_EQ(server->Service(), 0u);
  EXPECT_EQ(server->WaitForClient(1000), 0u);
  EXPECT_EQ(server->Read(buffer, sizeof buffer, &got), 0u);
  EXPECT_EQ(std::string(buffer, got), "second");
}

TEST_F(CommandChannelTest, TheStopFlagEndsAWaitForAClient) {
  StopFlag stop;
  CWin32PipeChannel server("");
  server.EndWaitsOn(stop);
  ASSERT_EQ(server.Service(), 0u);
  auto start = std::chrono::steady_clock::now();
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Setting the flag 100 ms in ends the 60-second wait with 4, well under the 30-second bound.
    stop.Set();
  });
  EXPECT_EQ(server.WaitForClient(60000), 4u);
  setter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The flag stays set, so the next wait also gives 4 at once.
  EXPECT_EQ(server.WaitForClient(60000), 4u);  // and every later wait at once
}

TEST_F(CommandChannelTest, Traces) {
  auto server = NewServer();
  EXPECT_EQ(Traces("Create Pipe"), std::vector<std::string>{"Create Pipe [\\\\.\\pipe\\HalyardNotifierui] (Service)"});
  std::unique_ptr<CWin32PipeChannel> client;
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    client = NewClient();
  });
  EXPECT_EQ(server->WaitForClient(5000), 0u);
  later.join();
  auto connected = Traces("A client is connected");
  ASSERT_EQ(connected.size(), 1u);
  // The trace carries the descriptor number that Handle gives.
  EXPECT_EQ(connected[0], "A client is connected " + std::to_string(server->Handle()) + ". (WaitForClient)");

  char buffer[8];
  std::size_t got = 0;
  // This read times out and stays pending; the 7-byte message then fits the 8-byte buffer.
  EXPECT_EQ(server->Read(buffer, sizeof buffer, &got), 258u);
  ASSERT_EQ(client->Write("{\"a\":1}", 7), 0u);
  EXPECT_EQ(server->Read(buffer, sizeof buffer, &got), 0u);
  EXPECT_EQ(Traces("ReadFile"), std::vector<std::string>{"ReadFile 7 bytes.({\"a\":1}) (Read)"});
  EXPECT_EQ(server->Read(buffer, sizeof buffer, &got), 258u);
  ASSERT_EQ(client->Write("0123456789", 10), 0u);
  // The 10-byte message completes the pending read, which fails with 234 after 8 bytes and traces
  // the GetOverlappedResult line instead of the ReadFile one.
  EXPECT_EQ(server->Read(buffer, sizeof buffer, &got), 234u);
  EXPECT_EQ(Traces("Failed to GetOverlappedResult"),
            std::vector<std::string>{"Failed to GetOverlappedResult for Read operation[234] BytesRead[8] (Read)"});

  EXPECT_EQ(client->SetCommunicationMode(1), 7u);
  EXPECT_EQ(server->SetCommunicationMode(1), 7u);
  EXPECT_EQ(Traces("Failed to change"),
            (std::vector<std::string>{
                "Failed to change Win32Pipe communication mode. Current Channel is already open as [Client] (SetCommunicationMode)",
                "Failed to change Win32Pipe communication mode. Current Channel is already open as [Server] (SetCommunicationMode)"}));
  // Each destroyed channel traces one Closed line, two in all.
  client.reset();
  server.reset();
  EXPECT_EQ(Traces("Win32 Pipe Channel Closed"),
            std::vector<std::string>(2, "Win32 Pipe Channel Closed (~CWin32PipeChannel)"));
}

}  // namespace
}  // namespace hya::notifier
