/*
 * Tests the service side of the platform layer. StatusDatagram and ParseStatusText turn a Status
 * into a notify datagram and back, and UnitNameFromCgroup finds the service's name in cgroup text.
 * RunDispatcher turns signals into controls for the registered handler. The ServiceRun fixture
 * binds a datagram socket in place of the notify socket and sets NOTIFY_SOCKET and INVOCATION_ID.
 * CaptureServiceEnvironment then takes both variables out of the environment. A systemctl script
 * answers is-system-running from a state file, and handlers record each control under a mutex and
 * wake tests that wait on a condition variable for up to 5 s.
 */
#include "platform/service.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/log_sink.hpp"

namespace hya::platform::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ServiceStatus, DatagramsCarryStateAcceptsAndTheNotifyFields) {
  struct Case {
    Status status;
    std::string datagram;
  };
  // After STATUS=, Running adds READY=1, and StopPending adds STOPPING=1 and EXTEND_TIMEOUT_USEC,
  // with the wait hint changed from ms to µs (15000 → 15000000). Stopped adds EXIT_STATUS;
  // StartPending sends STATUS alone.
  const Case cases[] = {
      {{State::StartPending, 0, 0, 0, 3000},
       "STATUS=START_PENDING accepts=none exit=0 checkpoint=0 waithint=3000\n"},
      {{State::Running, kAcceptStop | kAcceptShutdown, 0, 0, 0},
       "STATUS=RUNNING accepts=stop,shutdown exit=0 checkpoint=0 waithint=0\nREADY=1\n"},
      {{State::Running, kAcceptShutdown, 0, 0, 0},
       "STATUS=RUNNING accepts=shutdown exit=0 checkpoint=0 waithint=0\nREADY=1\n"},
      {{State::StopPending, kAcceptShutdown, 0, 1, 15000},
       "STATUS=STOP_PENDING accepts=shutdown exit=0 checkpoint=1 waithint=15000\nSTOPPING=1\n"
       "EXTEND_TIMEOUT_USEC=15000000\n"},
      {{State::Stopped, kAcceptStop, 3, 0, 0}, "STATUS=STOPPED accepts=stop exit=3 checkpoint=0 waithint=0\nEXIT_STATUS=3\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusDatagram(c.status), c.datagram);
    // Seven characters are dropped for "STATUS=", and the text runs to the first newline; it must
    // parse back to the same Status.
    std::string text = c.datagram.substr(7, c.datagram.find('\n') - 7);
    auto back = ParseStatusText(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, c.status) << text;
  }
  // Empty text, an unknown or lowercase state word, missing fields or a non-numeric exit do not
  // parse.
  for (std::string_view other : {"", "Ready", "RUNNING", "RUNNING accepts=none exit=x", "running accepts=none"})
    EXPECT_FALSE(ParseStatusText(other)) << other;
}

TEST(ServiceName, ComesFromTheServiceUnitOfOurCgroup) {
  struct Case {
    std::string cgroup, name;
  };
  // Only the "0::" line is read; the "12:pids:" line naming other.service is ignored. The name is
  // the first ".service" component, with an instance after '@' kept. A scope, a user manager's
  // service under user.slice, an empty name or empty text gives "".
  const Case cases[] = {
      {"0::/system.slice/hy_agent.service\n", "hy_agent"},
      {"12:pids:/system.slice/other.service\n0::/system.slice/hy_notifier.service/worker\n", "hy_notifier"},
      {"0::/system.slice/getty@tty1.service\n", "getty@tty1"},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", ""},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/term.scope\n", ""},  // a user manager's, not ours
      {"0::/.service\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UnitNameFromCgroup(c.cgroup), c.name) << c.cgroup;
}

// A temporary folder with a scripted systemctl first on PATH, a datagram
// socket in the place of systemd's notify socket, and the variables a started
// service sees.
class ServiceRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    // The state must exist before the first is-system-running call; "running" makes SIGTERM a
    // stop.
    WriteSystemState("running");
    std::ofstream(dir_ / "systemctl") << "#!/bin/sh\n[ \"$1\" = is-system-running ] && cat '" << (dir_ / "state").string()
                                      << "'\nexit 0\n";
    fs::permissions(dir_ / "systemctl", fs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);

    // Non-blocking, so the recv loop in Reports ends once the queue is empty.
    sock_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(sock_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string abstract = "hya-service-test-" + std::to_string(getpid());
    // sun_path[0] stays zero from the value-initialised address, which puts the name in the
    // abstract namespace. The length given to bind counts no trailing NUL.
    std::memcpy(addr.sun_path + 1, abstract.data(), abstract.size());
    ASSERT_EQ(bind(sock_, reinterpret_cast<sockaddr*>(&addr), offsetof(sockaddr_un, sun_path) + 1 + abstract.size()), 0);
    setenv("NOTIFY_SOCKET", ("@" + abstract).c_str(), 1);
    setenv("INVOCATION_ID", "0123456789abcdef", 1);
    // Called after both variables are set, so the dispatcher sees them; the call removes them from
    // the environment.
    CaptureServiceEnvironment();

    // Log lines are kept so WaitLog can look for the dispatcher's messages.
    SetLogSink([this](LogLevel, std::string_view line) {
      std::lock_guard lock(mutex_);
      logs_.emplace_back(line);
      changed_.notify_all();
    });
  }

  void TearDown() override {
    SetLogSink(nullptr);
    setenv("PATH", old_path_.c_str(), 1);
    // Captured again while neither variable is set, since SetUp's capture removed them, so the
    // next test does not start out as a service.
    CaptureServiceEnvironment();
    if (sock_ >= 0) close(sock_);
    fs::remove_all(dir_);
  }

  void WriteSystemState(const std::string& state) { std::ofstream(dir_ / "state") << state << "\n"; }

  // The handler the service registers: records every control.
  ControlHandler Recorder() {
    return [this](std::uint32_t control, std::uint32_t) {
      std::lock_guard lock(mutex_);
      controls_.push_back(control);
      changed_.notify_all();
      // Control 200 is answered with a failure code but still recorded, which tests how a
      // handler's error is treated.
      return control == 200 ? kErrorCallNotImplemented : kErrorSuccess;
    };
  }

  // Waits (5 s at most) until n controls have been handled.
  bool WaitControls(std::size_t n) {
    std::unique_lock lock(mutex_);
    // Returns false if 5 s pass first.
    return changed_.wait_for(lock, 5s, [&] { return controls_.size() >= n; });
  }
  bool WaitLog(std::string_view part) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] {
      for (const auto& l : logs_)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }

  std::vector<std::uint32_t> Controls() {
    std::lock_guard lock(mutex_);
    return controls_;
  }

  // The first line of each datagram received so far.
  std::vector<std::string> Reports() {
    std::vector<std::string> out;
    char buf[1024];
    ssize_t n;
    while ((n = recv(sock_, buf, sizeof buf, 0)) > 0) out.emplace_back(buf, static_cast<std::size_t>(n));
    return out;
  }

  fs::path dir_ = fs::temp_directory_path() / ("service_test-" + std::to_string(getpid()));
  std::string old_path_;
  int sock_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint32_t> controls_;
  std::vector<std::string> logs_;
};

TEST_F(ServiceRun, WithoutTheServiceManagerTheDispatcherReturns1063AtOnce) {
  // Without INVOCATION_ID the process was not started as a service, so RunDispatcher returns 1063
  // without running the service main.
  unsetenv("INVOCATION_ID");
  CaptureServiceEnvironment();
  bool ran = false;
  EXPECT_EQ(RunDispatcher([&](std::vector<std::string>) { ran = true; }), kErrorFailedServiceControllerConnect);
  EXPECT_FALSE(ran);
}

TEST_F(ServiceRun, TheVariablesLeaveTheEnvironment) {
  EXPECT_EQ(std::getenv("INVOCATION_ID"), nullptr);
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
}

TEST_F(ServiceRun, SignalsBecomeControlsOnTheDispatcherThread) {
  std::thread::id dispatcher = std::this_thread::get_id();
  std::vector<std::thread::id> handler_threads;
  std::string service_name;
  // The service main must run on a different thread from the one handling controls, since it waits
  // while they are handled.
  std::uint32_t rc = RunDispatcher([&](std::vector<std::string> args) {
    service_name = args.at(0);
    ASSERT_EQ(RegisterControlHandler([&, record = Recorder()](std::uint32_t c, std::uint32_t e) {
                handler_threads.push_back(std::this_thread::get_id());
                return record(c, e);
              }),
              0u);
    SetStatus({State::StartPending, 0, 0, 0, 3000});
    // While StartPending accepts nothing, the stop is held rather than delivered or dropped.
    kill(getpid(), SIGTERM);  // held: nothing is accepted yet
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(Controls().empty());
    SetStatus({State::Running, kAcceptStop | kAcceptShutdown, 0, 0, 0});
    // The Running report accepting stop releases the held stop as control 1.
    ASSERT_TRUE(WaitControls(1));

    union sigval v;
    struct Send {
      int signo;
      int value;  // -1: plain kill
    };
    const Send sends[] = {{SIGINT, -1}, {SIGRTMIN, -1},    {SIGRTMIN + 2, -1}, {SIGRTMAX, -1},
                          {SIGRTMAX, 11}, {SIGRTMAX, 200}, {SIGRTMAX, 4}};
    std::size_t n = 1;
    for (const auto& s : sends) {
      if (s.value < 0) kill(getpid(), s.signo);
      else {
        v.sival_int = s.value;
        sigqueue(getpid(), s.signo, v);
      }
      // Each signal must add exactly one control within 5 s.
      ASSERT_TRUE(WaitControls(++n)) << s.signo;
    }
    // "stopping" from is-system-running turns the next SIGTERM into shutdown (5) instead of stop.
    WriteSystemState("stopping");
    kill(getpid(), SIGTERM);
    ASSERT_TRUE(WaitControls(++n));
    SetStatus({State::Stopped, 0, 0, 0, 0});
  });
  EXPECT_EQ(rc, 0u);
  // SIGTERM gives 1 and SIGINT gives 5. SIGRTMIN + k gives 128 + k (SIGRTMIN + 2 → 130). A plain
  // SIGRTMAX gives interrogate (4), and SIGRTMAX with a queued value gives that value as the
  // control.
  EXPECT_EQ(Controls(), (std::vector<std::uint32_t>{1, 5, 128, 130, 4, 11, 200, 4, 5}));
  // The handler always runs on the thread that called RunDispatcher.
  for (auto id : handler_threads) EXPECT_TRUE(id == dispatcher);
  EXPECT_FALSE(service_name.empty());
  auto reports = Reports();
  // Only SetStatus sends datagrams; signals and controls add none.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], "STATUS=START_PENDING accepts=none exit=0 checkpoint=0 waithint=3000\n");
  EXPECT_EQ(reports[1], "STATUS=RUNNING accepts=stop,shutdown exit=0 checkpoint=0 waithint=0\nREADY=1\n");
  EXPECT_EQ(reports[2], "STATUS=STOPPED accepts=none exit=0 checkpoint=0 waithint=0\nEXIT_STATUS=0\n");
}

TEST_F(ServiceRun, AStopSentBeforeTheDispatcherRunsWaitsForTheRunningReport) {
  // The stop is kept from before RunDispatcher starts until a report accepts it.
  kill(getpid(), SIGTERM);  // the service is still starting up: no dispatcher yet
  std::uint32_t rc = RunDispatcher([&](std::vector<std::string>) {
    ASSERT_EQ(RegisterControlHandler(Recorder()), 0u);
    SetStatus({State::StartPending, 0, 0, 0, 0});
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(Controls().empty());
    SetStatus({State::Running, kAcceptStop | kAcceptShutdown, 0, 0, 0});
    ASSERT_TRUE(WaitControls(1));
    SetStatus({State::Stopped, 0, 0, 0, 0});
  });
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(Controls(), (std::vector<std::uint32_t>{1}));
}

TEST_F(ServiceRun, AStopTheLastReportRefusesIsDroppedAndAShutdownStillArrives) {
  std::uint32_t rc = RunDispatcher([&](std::vector<std::string>) {
    ASSERT_EQ(RegisterControlHandler(Recorder()), 0u);
    SetStatus({State::Running, kAcceptShutdown, 0, 0, 0});
    // A stop that the last report does not accept is dropped and logged. A later shutdown is still
    // delivered.
    kill(getpid(), SIGTERM);
    ASSERT_TRUE(WaitLog("control 1 dropped"));
    kill(getpid(), SIGINT);
    ASSERT_TRUE(WaitControls(1));
    SetStatus({State::Stopped, 0, 0, 0, 0});
  });
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(Controls(), (std::vector<std::uint32_t>{5}));
}

TEST_F(ServiceRun, AStopHeldWhileStartingIsDroppedWhenTheServiceStopsInstead) {
  std::uint32_t rc = RunDispatcher([&](std::vector<std::string>) {
    ASSERT_EQ(RegisterControlHandler(Recorder()), 0u);
    SetStatus({State::StartPending, 0, 0, 0, 0});
    kill(getpid(), SIGTERM);
    std::this_thread::sleep_for(50ms);
    // A held stop is dropped when the service reports Stopped instead of Running.
    SetStatus({State::Stopped, 0, 7, 0, 0});
    ASSERT_TRUE(WaitLog("control 1 dropped"));
  });
  EXPECT_EQ(rc, 0u);
  EXPECT_TRUE(Controls().empty());
  auto reports = Reports();
  // Two datagrams arrive: the StartPending report and this Stopped one.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], "STATUS=STOPPED accepts=none exit=7 checkpoint=0 waithint=0\nEXIT_STATUS=7\n");
}

TEST_F(ServiceRun, ReportsReachANotifySocketGivenByPath) {
  fs::path path = dir_ / "notify";
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A NOTIFY_SOCKET without a leading '@' is a file path; any INVOCATION_ID marks a service run.
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  setenv("INVOCATION_ID", "1", 1);
  CaptureServiceEnvironment();
  EXPECT_EQ(RunDispatcher([](std::vector<std::string>) { SetStatus({State::Stopped, 0, 0, 0, 0}); }), 0u);
  char buf[256];
  ssize_t n = recv(s, buf, sizeof buf, 0);
  close(s);
  ASSERT_GT(n, 0);
  // Only the first 15 bytes, "STATUS=STOPPED ", are compared.
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)).substr(0, 15), "STATUS=STOPPED ");
}

}  // namespace
}  // namespace hya::platform::service
