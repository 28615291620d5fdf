// Installing, deleting, starting and stopping the notifier's service: the
// waits in this process against a scripted manager on a manual clock, and the
// program's "-install", "-delete" and "-service" against a scripted systemctl
// and a notify socket played by the test.
#include "apps/notifier/service/service_control.hpp"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>

#include <gtest/gtest.h>

#include "apps/notifier/common/debug_trace.hpp"
#include "apps/notifier/common/test/manual_clock.hpp"
#include "apps/notifier/common/test/trace_capture.hpp"
#include "apps/notifier/modes.hpp"
#include "apps/notifier/test/notifier_fixture.hpp"
#include "platform/testing/fake_systemctl.hpp"
#include "platform/testing/notify_socket.hpp"
#include "platform/testing/quiet_run.hpp"

namespace hya::notifier {
namespace {

namespace fs = std::filesystem;
namespace svc = platform::service;
using namespace std::chrono_literals;
using platform::WinResult;
using testing::BinDir;
using svc::State;
using svc::Status;

// Searches every captured trace for part as a substring, so a check can match a message without
// its trace prefix; an empty list gives false.
bool HasTrace(const std::vector<std::string>& traces, const std::string& part) {
  for (const auto& t : traces)
    if (t.find(part) != std::string::npos) return true;
  return false;
}

// Ends each line with a newline, including the last; the tests use it only to print the traces or
// reports in a failure message.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A service that answers queries from a script (one answer a query, the last
// one stays) and a stop control with stop_answer; every call is logged.
class ScriptedManager final : public svc::ServiceManager {
 public:
  // Query reads these front to back, so there must be at least one before the first query, because
  // front() is read unchecked.
  std::vector<WinResult<Status>> answers;
  // The default answer to every Control call: a stop under way, check point 1, wait hint 30000.
  WinResult<Status> stop_answer = Status{State::StopPending, 0, 0, 1, 30000};
  // Returned by every Start call; 0 lets the start go ahead, and any other value is passed back as
  // the start's error code.
  std::uint32_t start_result = 0;
  // Every call in the order made, e.g. "query", "start", "control 1"; the start test compares the
  // whole list, the stop test counts the control entries.
  std::vector<std::string> calls;

  WinResult<Status> Query(const std::string&) override {
    calls.push_back("query");
    // A loop that never ends fails the test instead of hanging it.
    if (calls.size() > 1000) return std::unexpected(platform::kErrorServiceRequestTimeout);
    WinResult<Status> answer = answers.front();
    // The last answer is never erased, so it repeats for all later queries: answers {Starting(1,
    // 2000)} leave the service stuck in a start.
    if (answers.size() > 1) answers.erase(answers.begin());
    return answer;
  }
  std::uint32_t Start(const std::string&) override {
    calls.push_back("start");
    return start_result;
  }
  WinResult<Status> Control(const std::string&, std::uint32_t control) override {
    calls.push_back("control " + std::to_string(control));
    return stop_answer;
  }
  std::uint32_t Create(const svc::ServiceConfig&) override { return 0; }
  std::uint32_t Delete(const std::string&) override { return 0; }
};

// Status fields in order: state, accepted controls, exit code, check point, wait hint, as the
// "stuck starting" trace shows them.
constexpr Status Running{State::Running, svc::kAcceptStop | svc::kAcceptShutdown, 0, 0, 30000};
constexpr Status Stopped{State::Stopped, 0, 0, 0, 0};
constexpr Status Starting(std::uint32_t check_point, std::uint32_t wait_hint) {
  return {State::StartPending, 0, 0, check_point, wait_hint};
}
constexpr Status Stopping(std::uint32_t check_point, std::uint32_t wait_hint) {
  return {State::StopPending, svc::kAcceptStop | svc::kAcceptShutdown, 0, check_point, wait_hint};
}

class ServiceControlWaits : public ::testing::Test {
 protected:
  // Turns tracing on so the waits' messages reach log_; TearDown turns it off so later tests start
  // quiet.
  void SetUp() override { SetTraceMasks({0xFFFF, 0xFFFFFFFF}); }
  void TearDown() override { SetTraceMasks({}); }

  // Collects the traces of the code under test; each case takes them once, so one case's traces
  // are not checked in the next.
  testing::TraceCapture log_;
};

// The clock values follow a query first, then sleeps of a tenth of the hint held between 1000 and
// 10000 ms: "moving" sleeps 5000 three times (15000), "long hint" sleeps 10000 rather than 30000,
// "many short steps" sleeps 1000 five times rather than 200.
TEST_F(ServiceControlWaits, APendingStateIsWaitedOutWhileItsCheckPointMoves) {
  struct Case {
    std::string name;
    std::vector<WinResult<Status>> answers;
    std::uint32_t want_code;
    State want_state;
    std::uint64_t want_clock_ms;
    // The exact text expected when the wait gives up; the number in it is the state the service
    // stayed in.
    std::string want_trace;  // "" for none of the "too long" traces
  };
  const std::string kTooLong = "Service still in 2 (START_PENDING=2, STOP_PENDING=3), it's kinda too long.";
  const Case cases[] = {
      // Sleeps of a tenth of the hint: the check point moves past the hint's length.
      {"moving", {Starting(2, 50000), Starting(3, 50000), Starting(4, 50000), Running}, 0, State::Running, 15000, ""},
      {"long hint", {Starting(2, 300000), Running}, 0, State::Running, 10000, ""},
      {"many short steps",
       {Starting(2, 2000), Starting(3, 2000), Starting(4, 2000), Starting(5, 2000), Starting(6, 2000), Running},
       0, State::Running, 5000, ""},
      // Stuck: more than the hint of 2000 ms since the check point moved.
      {"stuck", {Starting(1, 2000)}, 0, State::StartPending, 3000, kTooLong},
      {"no hint", {Starting(1, 0)}, 0, State::StartPending, 1000, kTooLong},
      {"query fails", {Starting(2, 2000), std::unexpected(platform::kErrorServiceDoesNotExist)}, 1060,
       State::StartPending, 1000,
       "Failed to QueryServiceStatusEx(SC_STATUS_PROCESS_INFO) during checking State 2 (START_PENDING=2, "
       "STOP_PENDING=3) [Error=1060]"},
  };
  for (const auto& c : cases) {
    ScriptedManager manager;
    manager.answers = c.answers;
    testing::ManualClock clock;
    ServiceControl control(manager, clock);
    // The status the wait starts from and writes each answer into; with check point 1, a first
    // answer at check point 2 counts as progress, while Starting(1, ...) does not.
    Status status = Starting(1, 2000);
    EXPECT_EQ(control.WaitUntilServiceStatus(State::StartPending, status), c.want_code) << c.name;
    EXPECT_EQ(status.state, c.want_state) << c.name;
    EXPECT_EQ(clock.NowMs(), c.want_clock_ms) << c.name;
    auto traces = log_.Take();
    if (c.want_trace.empty()) {
      EXPECT_FALSE(HasTrace(traces, "too long")) << c.name << "\n" << Joined(traces);
    } else {
      EXPECT_TRUE(HasTrace(traces, c.want_trace)) << c.name << "\n" << Joined(traces);
    }
  }
}

// Each case answers Running to the first query, then the Control call returns stop_answer and the
// rest of the queries get after_stop.
TEST_F(ServiceControlWaits, AServiceThatNeverStopsIsGivenUpAfterSixtySeconds) {
  struct Case {
    std::string name;
    Status stop_answer;
    std::vector<WinResult<Status>> after_stop;
    std::uint32_t want_code;
    std::uint64_t want_clock_ms;
    bool want_too_long;
  };
  const Case cases[] = {
      // One sleep of the wait hint, then it has stopped.
      {"stops", Stopping(1, 30000), {Stopped}, 0, 30000, false},
      {"never stops", Stopping(1, 30000), {Stopping(2, 30000)}, 0, kStopWaitMs, true},
      // A service without a hint is still not asked in a tight loop.
      {"never stops, no hint", Stopping(1, 0), {Stopping(1, 0)}, 0, kStopWaitMs, true},
      {"query fails", Stopping(1, 30000), {std::unexpected(platform::kErrorAccessDenied)}, 5, 30000, false},
  };
  for (const auto& c : cases) {
    ScriptedManager manager;
    manager.answers = {Running};
    manager.answers.insert(manager.answers.end(), c.after_stop.begin(), c.after_stop.end());
    manager.stop_answer = c.stop_answer;
    testing::ManualClock clock;
    ServiceControl control(manager, clock);
    EXPECT_EQ(control.StopService(), c.want_code) << c.name;
    EXPECT_EQ(clock.NowMs(), c.want_clock_ms) << c.name;
    // Whatever the wait does afterwards, exactly one control call with code 1 is sent.
    EXPECT_EQ(std::count(manager.calls.begin(), manager.calls.end(), "control 1"), 1) << c.name;
    auto traces = log_.Take();
    EXPECT_EQ(HasTrace(traces, "Service still not SERVICE_STOPPED, it's kinda too long. Something may go wrong."),
              c.want_too_long)
        << c.name << "\n" << Joined(traces);
    // Only the "query fails" case expects code 5; there the failed query must be traced with its
    // error.
    if (c.want_code == 5) {
      EXPECT_TRUE(HasTrace(traces, "during checking SERVICE_STOPPED [Error=5]")) << Joined(traces);
    }
  }
}

// "stopping" waits through the stop under way (two queries) before the start; "running" and
// "starting" give up after one query with no start and still return 0; "stuck starting" makes five
// queries in all after the start, since the last answer repeats, then reports the pending status.
TEST_F(ServiceControlWaits, StartWaitsForAStopUnderWayAndReportsWhereTheStartEnded) {
  struct Case {
    std::string name;
    std::vector<WinResult<Status>> answers;
    std::uint32_t start_result;
    std::uint32_t want_code;
    std::vector<std::string> want_calls;
    std::string want_trace;
  };
  const Case cases[] = {
      {"stopped", {Stopped, Starting(1, 2000), Running}, 0, 0, {"query", "start", "query", "query"},
       "Service started successfully."},
      {"stopping", {Stopping(1, 5000), Stopped, Starting(1, 2000), Running}, 0, 0,
       {"query", "query", "start", "query", "query"}, "Service started successfully."},
      {"running", {Running}, 0, 0, {"query"}, "Cannot start the service because it is already running"},
      {"starting", {Starting(1, 2000)}, 0, 0, {"query"}, "Cannot start the service because it is already running"},
      {"start refused", {Stopped}, platform::kErrorAccessDenied, 5, {"query", "start"},
       "Failed to StartService()(5)"},
      {"stuck starting", {Stopped, Starting(1, 2000)}, 0, 0, {"query", "start", "query", "query", "query", "query", "query"},
       "Service not started. Current State: [2], Exit Code: [0], Check Point: [1], Wait Hint: [2000]"},
      {"missing", {std::unexpected(platform::kErrorServiceDoesNotExist)}, 0, 1060, {"query"},
       "OpenService(hy_svc_notifier) failed (1060)"},
  };
  for (const auto& c : cases) {
    ScriptedManager manager;
    manager.answers = c.answers;
    manager.start_result = c.start_result;
    testing::ManualClock clock;
    ServiceControl control(manager, clock);
    // The return value is the error code: 5 when Start is refused, 1060 when the service is
    // missing, otherwise 0.
    EXPECT_EQ(control.StartServiceW(), c.want_code) << c.name;
    EXPECT_EQ(manager.calls, c.want_calls) << c.name;
    auto traces = log_.Take();
    EXPECT_TRUE(HasTrace(traces, c.want_trace)) << c.name << "\n" << Joined(traces);
  }
}

// The program's modes against a scripted systemctl, with unit files in a
// temporary folder.
class ServiceModes : public testing::NotifierFixture {
 protected:
  // The fake systemctl lives under Root() and is made after the fixture's own setup; TearDown
  // drops it before the fixture's teardown, in the reverse order.
  void SetUp() override {
    NotifierFixture::SetUp();
    fake_.emplace(Root() + "/fake");
    fs::create_directories(Units());
  }
  void TearDown() override {
    fake_.reset();
    NotifierFixture::TearDown();
  }

  std::string Units() const { return Root() + "/units"; }
  std::string UnitPath() const { return Units() + "/hy_svc_notifier.service"; }
  // Puts the fake's folder ahead of PATH so the program's systemctl is the fake, and points the
  // unit folder at the test's temporary one.
  std::map<std::string, std::string> Env() const {
    auto env = Environment();
    env["PATH"] = fake_->dir().string() + ":" + env["PATH"];
    env["HYA_SYSTEMD_UNIT_DIR"] = Units();
    return env;
  }
  // Reads the whole unit file; a missing file reads as an empty string.
  std::string UnitText() const {
    std::ifstream in(UnitPath());
    return {std::istreambuf_iterator<char>(in), {}};
  }

  struct Outcome {
    int exit_status;
    std::string log;
  };
  // Waits up to 60 s for the mode to end and keeps its exit status and log.
  Outcome Run(const std::string& mode) {
    Program program = StartNotifier({mode}, Env());
    int status = program.process->Finish(60s);
    return {status, program.Log()};
  }

  // The exact query the program runs each time it reads the unit's state; the call lists compare
  // it verbatim.
  static constexpr const char* kShow =
      "show --property=LoadState,ActiveState,StatusText,ExecMainStatus hy_svc_notifier.service";
  static constexpr const char* kUnit = "hy_svc_notifier.service";
  std::optional<platform::testing::FakeSystemctl> fake_;
};

TEST_F(ServiceModes, InstallWritesTheUnitEnablesItAndStartsTheService) {
  fake_->SetStates(kUnit, {"not-found", "inactive"});
  fake_->OnStart(kUnit, {"activating", "active"});
  Outcome run = Run("-install");
  EXPECT_EQ(run.exit_status, 0) << run.log;

  auto module = ResourceModule::Load(BinDir() + "/en-US/notifier.mui");
  ASSERT_TRUE(module);
  std::string program = fs::canonical(BinDir() + "/notifier").string();
  // Description and X-Description come from two strings of the English resource module, and
  // ExecStart uses the canonical path of the built program.
  EXPECT_EQ(UnitText(), "[Unit]\nDescription=" + module->String(211).value() +
                            "\nX-Description=" + module->String(212).value() +
                            "\n\n[Service]\nType=notify\nNotifyAccess=main\nExecStart=\"" + program +
                            "\" -service\nKillMode=process\nTimeoutStopSec=30\n\n[Install]\n"
                            "WantedBy=multi-user.target\nAlias=hy_notifier.service\n");
  // The ExecStart line exactly: the path in quotes, a blank, -service.
  EXPECT_NE(UnitText().find("\nExecStart=\"" + program + "\" -service\n"), std::string::npos) << UnitText();
  // The state is read before installing, twice after enabling (before the start), and twice after
  // the non-blocking start until the start is confirmed.
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{kShow, "daemon-reload", "enable hy_svc_notifier.service", kShow,
                                                      kShow, "start --no-block hy_svc_notifier.service", kShow, kShow}));
  EXPECT_NE(run.log.find("Service(hy_svc_notifier) installed successfully"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("Service started successfully."), std::string::npos) << run.log;
}

// Each case starts from a fresh calls record and unit file; "installed" writes an earlier unit
// first, and the states are what the shows answer in turn.
TEST_F(ServiceModes, InstallOverAnInstalledServiceAndDeleteInEachState) {
  struct Case {
    std::string name, mode;
    bool installed;
    std::vector<std::string> states;
    int want_exit;
    std::vector<std::string> want_calls;
    std::vector<std::string> want_texts;  // in the traces and messages
    bool want_unit_after;
  };
  const Case cases[] = {
      {"install over a running service", "-install", true, {"active"}, 0, {kShow},
       {"Failed to CreateService(hy_svc_notifier) (1073)", "Cannot start the service because it is already running"},
       true},
      {"delete a stopped service", "-delete", true, {"inactive"}, 0, {kShow, "disable hy_svc_notifier.service",
       "daemon-reload"}, {"Service is already stopped!", "Service(hy_svc_notifier) deleted successfully"}, false},
      {"delete a running service", "-delete", true, {"active", "active", "inactive"}, 0,
       {kShow, kShow, "stop --no-block hy_svc_notifier.service", kShow, "disable hy_svc_notifier.service",
        "daemon-reload"},
       {"Service(hy_svc_notifier) deleted successfully"}, false},
      {"delete a missing service", "-delete", false, {"not-found"}, 255, {kShow},
       {"OpenService(hy_svc_notifier) failed (1060)", "notifier: -delete: error 1060"}, false},
  };
  const std::string kEarlier = "[Unit]\nDescription=an earlier installation\n";
  for (const auto& c : cases) {
    fs::remove(Root() + "/fake/calls");
    fs::remove(UnitPath());
    // The temporary stream writes kEarlier and closes at the end of the statement, before the
    // program runs.
    if (c.installed) std::ofstream(UnitPath()) << kEarlier;
    fake_->SetStates(kUnit, c.states);
    Outcome run = Run(c.mode);
    EXPECT_EQ(run.exit_status, c.want_exit) << c.name << "\n" << run.log;
    EXPECT_EQ(fake_->Calls(), c.want_calls) << c.name;
    for (const auto& text : c.want_texts) EXPECT_NE(run.log.find(text), std::string::npos) << c.name << "\n" << run.log;
    EXPECT_EQ(fs::exists(UnitPath()), c.want_unit_after) << c.name;
    if (c.want_unit_after) {
      // Installing over a running service must leave the earlier unit text untouched.
      EXPECT_EQ(UnitText(), kEarlier) << c.name;
    }
  }
}

// "-service" as systemd runs it: READY=1 once the body runs, STOPPING=1 at
// once on a stop or a shutdown, and a clean end within the wait hint.
TEST_F(ServiceModes, TheServiceReportsReadyAndStoppingToSystemd) {
  // A stop and a shutdown are both checked, each with a fresh notify socket and a fresh service
  // process.
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo == SIGTERM ? "SIGTERM" : "SIGINT");
    platform::testing::NotifySocket notify(Root() + "/notify");
    auto env = Env();
    // With INVOCATION_ID and NOTIFY_SOCKET set, the program runs as under systemd and sends its
    // reports to the test's socket.
    env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
    env["NOTIFY_SOCKET"] = notify.path();
    env["HYA_DESKTOP_SHELLS"] = "none";
    Program service = StartNotifier({"-service"}, env);

    std::vector<std::string> reports;
    // Polls the socket in 100 ms slices until a report contains part or the timeout passes,
    // keeping every report so later checks can read the first and the last.
    auto until = [&](const std::string& part, std::chrono::milliseconds timeout) {
      auto deadline = std::chrono::steady_clock::now() + timeout;
      while (std::chrono::steady_clock::now() < deadline) {
        auto next = notify.Next(100ms);
        if (!next) continue;
        reports.push_back(*next);
        if (next->find(part) != std::string::npos) return true;
      }
      return false;
    };
    ASSERT_TRUE(until("READY=1", 20s)) << Joined(reports) << service.Log();
    // The first report, sent before READY=1, is a pending start that accepts no controls.
    EXPECT_NE(reports.front().find("STATUS=START_PENDING accepts=none"), std::string::npos) << Joined(reports);
    EXPECT_TRUE(service.WaitForTrace("Waiting for ui client")) << service.Log();

    // Timed from the signal, so the whole stop, to exit status 0 and the process's end, must stay
    // under 30 s.
    auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(service.pid(), signo), 0);
    ASSERT_TRUE(until("STOPPING=1", 5s)) << Joined(reports) << service.Log();
    // until returns on the report holding STOPPING=1, so the last report is that one, and it must
    // still accept stop and shutdown.
    EXPECT_NE(reports.back().find("STATUS=STOP_PENDING accepts=stop,shutdown"), std::string::npos) << reports.back();
    EXPECT_TRUE(until("EXIT_STATUS=0", 30s)) << Joined(reports) << service.Log();
    EXPECT_EQ(service.process->Finish(30s), 0) << service.Log();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 30s);
  }
}

// Asked for help, or started as the service by hand: the program says what
// to do and starts nothing (no pipe, no tray, no session, no systemctl call).
TEST(ProgramEntry, HelpAndAServiceStartedByHandSayWhatToDoAndStartNothing) {
  // Runs the program in a folder that records what is left behind, so each case can check that no
  // file and no process outlived the run.
  platform::testing::QuietFolder folder;
  const std::string program = std::string(HYA_BUILD_BIN) + "/notifier";
  struct Case {
    const char* word;
    int status;
    std::string out, err;
  } cases[] = {
      {"-h", 0, std::string(UsageText()), ""},
      {"--help", 0, std::string(UsageText()), ""},
      // the dispatcher's error 1063, as an exit status
      {"-service", 255, "", std::string(NotUnderServiceManagerText())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto run = folder.Run({program, c.word});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.left, std::vector<std::string>{});
    EXPECT_EQ(run.processes_left, 0);
  }
  // Each mode must appear in the usage text on its own line, indented by two blanks and followed
  // by a blank.
  for (const char* mode : {"-service", "-dbgsvc", "-install", "-delete", "-unregwsc", "-addmetrosc"})
    EXPECT_NE(UsageText().find(std::string("\n  ") + mode + " "), std::string_view::npos) << mode;
}

}  // namespace
}  // namespace hya::notifier
