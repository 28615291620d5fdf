// Service runs: the test plays systemd with a notify socket and signals.
#include <csignal>

#include <gtest/gtest.h>

#include "apps/hya/test/app_module.hpp"
#include "apps/hya/test/harness.hpp"

namespace hya::hosttest {
namespace {

using namespace std::chrono_literals;

// True when part occurs anywhere in text.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test runs the program in the background as systemd would. Its status reports arrive on the
// notify socket, and seen_ collects them for WaitFor.
class HostService : public ::testing::Test {
 protected:
  void SetUp() override { in_.Write(in_.bin / "hy_t.lua", kAppModule); }

  // Starts PROGRAM -b as the service manager would, with the app module driven by case.
  std::unique_ptr<Child> Start(const std::string& c, const char* program = "hya_console",
                               std::map<std::string, std::string> extra = {}) {
    auto env = in_.Env();
    // INVOCATION_ID is needed too: the interactive test sets only NOTIFY_SOCKET and gets an
    // interactive run.
    env["NOTIFY_SOCKET"] = notify_.path().string();
    env["INVOCATION_ID"] = "5f0c2e0d6a9b4c1d8e7f001122334455";
    for (auto& [k, v] : extra) env[k] = v;
    // The Trace(Srvc) lines checked in the log are enabled by -t Srvc,Appl.
    std::vector<std::string> argv = {(in_.bin / program).string(), "-b", "-a", "hy_t", "-w", in_.work.string(),
                                     "-t", "Srvc,Appl", "-d", "case=" + c};
    return std::make_unique<Child>(argv, env);
  }
  std::string Log() const { return in_.Read(in_.work / "diag" / "hy_t.log"); }
  fs::path LogPath() const { return in_.work / "diag" / "hy_t.log"; }

  Install in_;
  NotifySocket notify_{in_.root / "notify"};
  std::vector<std::string> seen_;
};

constexpr const char* kStartPending = "STATUS=START_PENDING accepts=none exit=0 checkpoint=0 waithint=0\n";
constexpr const char* kRunning = "STATUS=RUNNING accepts=stop,shutdown exit=0 checkpoint=0 waithint=0\nREADY=1\n";
// waithint 15000 ms and EXTEND_TIMEOUT_USEC 15000000 µs give the same 15 seconds.
constexpr const char* kStopPending =
    "STATUS=STOP_PENDING accepts=stop,shutdown exit=0 checkpoint=0 waithint=15000\nSTOPPING=1\n"
    "EXTEND_TIMEOUT_USEC=15000000\n";

TEST_F(HostService, StartsRunsAndStopsOnSigterm) {
  auto child = Start("plain");
  ASSERT_EQ(notify_.Next().value_or(""), kStartPending);
  ASSERT_EQ(notify_.Next().value_or(""), kRunning);
  // SIGTERM arrives as control 1, as the ServiceCtrl trace checked below shows.
  kill(child->pid(), SIGTERM);
  EXPECT_EQ(notify_.Next().value_or(""), kStopPending);  // from the control handler
  EXPECT_EQ(notify_.Next().value_or(""),
            "STATUS=STOP_PENDING accepts=stop,shutdown exit=0 checkpoint=1 waithint=15000\nSTOPPING=1\n"
            "EXTEND_TIMEOUT_USEC=15000000\n");
  EXPECT_EQ(notify_.Next().value_or(""), "STATUS=STOPPED accepts=stop,shutdown exit=0 checkpoint=0 waithint=0\nEXIT_STATUS=0\n");
  auto o = child->Finish();
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "init\nmain\nshutdown\n");
  std::string log = Log();
  for (const char* line : {"Trace(Srvc): ServiceMain() - svc name is 'hya_console'", "Trace(Srvc): ServiceCtrl(ctrl=1, evType=0)",
                           "Trace(Srvc): ServiceMain() SERVICE_STOPPED"})
    EXPECT_TRUE(Has(log, line)) << line << "\n" << log;
}

TEST_F(HostService, AFailingMainStopsWithItsStatusAndNoShutdown) {
  // Main's status 3 becomes the service exit code while the process exits 0, and shutdown is never
  // called.
  auto child = Start("three");
  ASSERT_TRUE(notify_.WaitFor("STATUS=STOPPED", seen_));
  EXPECT_EQ(seen_.back(), "STATUS=STOPPED accepts=stop,shutdown exit=3 checkpoint=0 waithint=0\nEXIT_STATUS=3\n");
  auto o = child->Finish();
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "init\nmain\n");
  auto failed_init = Start("initfail");
  seen_.clear();
  ASSERT_TRUE(notify_.WaitFor("STATUS=STOPPED", seen_));
  // A failing init reports only START_PENDING and then STOPPED with exit=4.
  EXPECT_EQ(seen_.size(), 2u);  // START_PENDING, then STOPPED: never RUNNING
  EXPECT_TRUE(Has(seen_.back(), "exit=4 ")) << seen_.back();
  EXPECT_EQ(failed_init->Finish().out, "init\n");
}

TEST_F(HostService, AHardenedServiceRefusesStopButNotShutdown) {
  // The hardened service accepts only shutdown. SIGTERM is dropped as control 1, and SIGINT stops
  // it as control 5.
  auto child = Start("harden");
  ASSERT_TRUE(notify_.WaitFor("STATUS=RUNNING accepts=shutdown ", seen_));
  kill(child->pid(), SIGTERM);
  ASSERT_TRUE(WaitForText(LogPath(), "service: control 1 dropped: not accepted (accepts shutdown)"));
  kill(child->pid(), SIGINT);
  ASSERT_TRUE(notify_.WaitFor("STATUS=STOPPED", seen_));
  // The final STOPPED report is skipped, and every STOP_PENDING before it must still accept
  // shutdown only.
  for (std::size_t i = 0; i + 1 < seen_.size(); ++i)
    if (Has(seen_[i], "STOP_PENDING")) {
      EXPECT_TRUE(Has(seen_[i], "accepts=shutdown ")) << seen_[i];
    }
  auto o = child->Finish();
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "init\nmain\nshutdown\n");
  EXPECT_TRUE(Has(Log(), "ServiceCtrl(ctrl=5, evType=0)"));
}

TEST_F(HostService, ADumpControlDuringABusyLoopLogsItsTraceback) {
  // The loop in main itself, and in a coroutine that main runs.
  for (const char* c : {"busy", "busyco"}) {
    fs::remove(in_.work / "busy");
    fs::remove(LogPath());
    seen_.clear();
    auto child = Start(c);
    // Main writes work/busy when it enters its loop, so the signal can only arrive while it is
    // busy.
    ASSERT_TRUE(WaitForText(in_.work / "busy", "busy\n")) << c;  // main is in its loop
    kill(child->pid(), SIGRTMIN + 1);                               // control 129
    EXPECT_TRUE(WaitForText(LogPath(), "in function 'busy_loop'")) << c << "\n" << Log();
    EXPECT_TRUE(WaitForText(LogPath(), "Dumping Lua stack info")) << c;  // logged from the control thread, written later
    kill(child->pid(), SIGTERM);
    EXPECT_TRUE(notify_.WaitFor("STATUS=STOPPED", seen_)) << c;
    EXPECT_EQ(child->Finish().code, 0) << c;
  }
}

// Each code rides on SIGRTMAX as the signal's value. 11, 12, 13 and 200 produce no report, while 4
// brings a fresh RUNNING report, read after the loop.
TEST_F(HostService, InterrogateIsReportedAndOtherCodesAreNot) {
  auto child = Start("plain");
  ASSERT_TRUE(notify_.WaitFor("STATUS=RUNNING", seen_));
  // One control at a time, each awaited in the trace: queued signals of one
  // number may merge on the way.
  for (int code : {11, 12, 13, 200, 4}) {
    union sigval v;
    v.sival_int = code;
    ASSERT_EQ(sigqueue(child->pid(), SIGRTMAX, v), 0);
    ASSERT_TRUE(WaitForText(LogPath(), "ServiceCtrl(ctrl=" + std::to_string(code) + ", evType=0)")) << code;
    if (code != 4) {
      // A zero timeout checks that no report is already waiting.
      EXPECT_FALSE(notify_.Next(0ms)) << code;  // no report for it
    }
  }
  EXPECT_EQ(notify_.Next().value_or(""), kRunning) << Log();
  EXPECT_TRUE(WaitForText(LogPath(), "service: control 200 answered 120"));
  kill(child->pid(), SIGTERM);
  EXPECT_TRUE(notify_.WaitFor("STATUS=STOPPED", seen_));
  EXPECT_EQ(child->Finish().code, 0);
}

TEST_F(HostService, AStackOverflowInTheServiceLeavesAReport) {
  // crashmod.so lets the "overflow" case overflow the stack. The crash report goes to
  // work/diag/hy_t.mdmp.
  fs::copy_file(HYA_TEST_DIR "/lua/crashmod.so", in_.bin / "crashmod.so");
  auto child = Start("overflow");
  auto o = child->Finish();
  EXPECT_EQ(o.signal, SIGSEGV) << o.err;
  std::string report = in_.Read(in_.work / "diag" / "hy_t.mdmp");
  EXPECT_TRUE(Has(report, "hy_t crashed: signal 11 (SIGSEGV)")) << report;
}

TEST_F(HostService, WithoutTheServiceManagerItRunsInteractively) {
  // NOTIFY_SOCKET is set but INVOCATION_ID is not, so main's 7 becomes the process exit code and
  // no report is sent.
  std::vector<std::string> argv = {(in_.bin / "hya_console").string(), "-b", "-a", "hy_t", "-w", in_.work.string(),
                                   "-t", "Srvc", "-d", "case=seven"};
  auto env = in_.Env();
  env["NOTIFY_SOCKET"] = notify_.path().string();
  auto o = RunProgram(argv, env);
  EXPECT_EQ(o.code, 7);
  EXPECT_EQ(o.out, "init\nmain\n");
  EXPECT_FALSE(notify_.Next(100ms));
  EXPECT_TRUE(Has(Log(), "App is being run interactively - not as a service."));
}

TEST_F(HostService, TheApplicationsChildrenSeeNeitherVariable) {
  auto child = Start("env");
  ASSERT_TRUE(notify_.WaitFor("STATUS=RUNNING", seen_));
  kill(child->pid(), SIGTERM);
  ASSERT_TRUE(notify_.WaitFor("STATUS=STOPPED", seen_));
  auto o = child->Finish();
  // HYA_REGISTRY_DIR proves the child's environment was printed, so the missing variables are not
  // just missing output.
  EXPECT_TRUE(Has(o.out, "HYA_REGISTRY_DIR=")) << o.out;  // the child's environment was printed
  EXPECT_FALSE(Has(o.out, "INVOCATION_ID")) << o.out;
  EXPECT_FALSE(Has(o.out, "NOTIFY_SOCKET")) << o.out;
}

TEST_F(HostService, TheGuiBuildRunsAsAServiceToo) {
  // The GUI build needs an X display, given through DISPLAY.
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  auto child = Start("plain", "hya", {{"DISPLAY", x.display()}});
  ASSERT_EQ(notify_.Next().value_or(""), kStartPending);
  ASSERT_EQ(notify_.Next().value_or(""), kRunning);
  kill(child->pid(), SIGTERM);
  EXPECT_TRUE(notify_.WaitFor("STATUS=STOPPED accepts=stop,shutdown exit=0", seen_));
  auto o = child->Finish();
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "init\nmain\nshutdown\n");
}

}  // namespace
}  // namespace hya::hosttest
