/*
 * Tests DebugOutput against a datagram socket bound in a fresh temporary folder and named through
 * HYA_SYSLOG_SOCKET. The tests check the exact datagram format and the optional copy on standard
 * error. They also check that a full, missing or wrong log target drops the text without blocking
 * or creating files. Standard error is captured by pointing descriptor 2 at a pipe while a
 * callback runs.
 */
#include "platform/debug_output.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace hya::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A datagram socket in the place of the system log.
class DebugOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dbg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, (dir_ / "log").c_str());
    ASSERT_EQ(bind(log_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Both variables are read on every DebugOutput call, so each test starts with the log pointing
    // at this socket and the stderr copy off.
    setenv("HYA_SYSLOG_SOCKET", (dir_ / "log").c_str(), 1);
    unsetenv("HYA_DEBUG_STDERR");
  }
  void TearDown() override {
    unsetenv("HYA_SYSLOG_SOCKET");
    unsetenv("HYA_DEBUG_STDERR");
    close(log_);
    fs::remove_all(dir_);
  }
  std::vector<std::string> Received() {
    std::vector<std::string> got;
    char buf[4096];
    for (;;) {
      pollfd p{log_, POLLIN, 0};
      // Received stops after 100 ms with nothing new and returns what was queued, one datagram per
      // recv.
      if (poll(&p, 1, 100) != 1) break;
      ssize_t n = recv(log_, buf, sizeof buf, 0);
      if (n < 0) break;
      got.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // What f writes on standard error.
  template <class F>
  std::string Stderr(F f) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    // Descriptor 2 is saved and restored around f, and the write end is closed so no writer
    // remains after the restore; the nonblocking read then collects what f wrote without waiting.
    int saved = dup(2);
    dup2(p[1], 2);
    close(p[1]);
    f();
    dup2(saved, 2);
    close(saved);
    std::string text;
    char buf[4096];
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    return text;
  }

  fs::path dir_;
  int log_ = -1;
};

TEST_F(DebugOutputTest, EachTextIsOneDebugDatagramOfTheDaemonFacility) {
  std::string err = Stderr([] {
    DebugOutput("hy_monitor");
    DebugOutput("Setting hy_monitor state to 4\n");
  });
  EXPECT_EQ(err, "");
  // The prefix uses the same program name and pid as DebugOutput, so whole datagrams can be
  // compared.
  std::string prefix = std::string("<31>") + program_invocation_short_name + "[" + std::to_string(getpid()) + "]: ";
  EXPECT_EQ(Received(), (std::vector<std::string>{prefix + "hy_monitor", prefix + "Setting hy_monitor state to 4"}));

  // With HYA_DEBUG_STDERR=1 the same text goes to both places: the stderr line gets one newline
  // and the datagram none.
  setenv("HYA_DEBUG_STDERR", "1", 1);
  err = Stderr([] { DebugOutput("ServiceCtrl: 132\n"); });
  EXPECT_EQ(err, "ServiceCtrl: 132\n");
  EXPECT_EQ(Received(), std::vector<std::string>{prefix + "ServiceCtrl: 132"});
}

TEST_F(DebugOutputTest, AMissingFullOrWrongLogDropsTheTextWithoutWaiting) {
  // Full: the log's queue holds a few datagrams; the rest are dropped, none waits.
  std::atomic<bool> done{false};
  // The writer runs on its own thread, so a blocking send would show as the five-second deadline
  // passing rather than as a hung test; 200 unread datagrams are expected to overflow the log's
  // queue.
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) DebugOutput("line " + std::to_string(i));
    done = true;
  });
  for (auto until = std::chrono::steady_clock::now() + 5s; !done && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(done) << "a full log made the output wait";
  writer.join();
  auto got = Received();
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), 200u);

  std::ofstream(dir_ / "file") << "keep";
  // A missing path, a regular file and a folder are none of them a listening datagram socket; the
  // checks below show the file unchanged and nothing created.
  for (fs::path target : {dir_ / "missing", dir_ / "file", dir_}) {
    setenv("HYA_SYSLOG_SOCKET", target.c_str(), 1);
    DebugOutput("dropped");
  }
  std::ifstream in(dir_ / "file");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "keep");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace hya::platform
