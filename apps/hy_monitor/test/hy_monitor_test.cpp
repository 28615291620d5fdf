// hy_monitor as systemd runs it: a scripted systemctl first on PATH, a notify
// socket of the test's own, the debugger output on standard error and passes
// of 100 ms.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "apps/hy_monitor/recent_messages.hpp"
#include "platform/testing/child_process.hpp"
#include "platform/testing/fake_systemctl.hpp"
#include "platform/testing/notify_socket.hpp"
#include "platform/testing/quiet_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hya::platform::testing::ChildProcess;
using hya::platform::testing::Clock;
using hya::platform::testing::FakeSystemctl;
using hya::platform::testing::NotifySocket;
using hya::platform::testing::ProcessReaped;
using hya::platform::testing::ProcessRuns;

const std::string kAgent = "hy_agent.service";
const std::string kNotifier = "hy_notifier.service";
const std::string kShowAgent = "show -p LoadState,ActiveState hy_agent.service";
const std::string kStartAgent = "start --no-block hy_agent.service";

// Uses HYA_BIN_DIR when it is set and not empty; otherwise it falls back to the build-time
// HYA_BUILD_BIN folder.
fs::path Program() {
  const char* bin = std::getenv("HYA_BIN_DIR");
  return fs::path(bin && *bin ? bin : HYA_BUILD_BIN) / "hy_monitor";
}

// Fifteen texts go in and four are dropped, so "message 1" to "message 4" are gone. What is left
// is "message 5" to "message 14" at indices 0 to 9, then the 300-character text cut to 255 at
// index 10.
TEST(RecentMessages, KeepTheLastElevenTextsCutTo255) {
  hya::monitor::RecentMessages recent;
  for (int i = 1; i <= 14; ++i) recent.Add("message " + std::to_string(i));
  recent.Add(std::string(300, 'x'));
  std::vector<std::string> shown;
  recent.Show([&](const std::string& t) { shown.push_back(t); });
  ASSERT_EQ(shown.size(), 11u);
  EXPECT_EQ(shown.front(), "message 5");
  EXPECT_EQ(shown[9], "message 14");
  EXPECT_EQ(shown.back(), std::string(255, 'x'));
}

// Help, and a start by hand outside the service manager: a text that says
// what to do, and no pass, no systemctl call, nothing left running.
TEST(MonitorEntry, HelpAndAStartByHandSayWhatToDoAndStartNothing) {
  hya::platform::testing::QuietFolder folder;
  // For each case: the arguments after the program name, the exit status, the start of standard
  // output and the exact standard error.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_start, err;
  } cases[] = {
      {{"-h"}, 0, "usage: hy_monitor\n", ""},
      {{"--help"}, 0, "usage: hy_monitor\n", ""},
      {{}, 1, "", "hy_monitor: runs only under the service manager; start it with: systemctl start hy_monitor\n"},
      {{"anything"}, 1, "", "hy_monitor: runs only under the service manager; start it with: systemctl start hy_monitor\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    std::vector<std::string> argv = {Program().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = folder.Run(argv, {{"HYA_MONITOR_INTERVAL_MS", "10"}});
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(run.out.starts_with(c.out_start)) << run.out;
    // The help text must list the help option itself; every other run must write nothing to
    // standard output.
    if (c.status == 0) EXPECT_NE(run.out.find("-h, --help"), std::string::npos) << run.out;
    else EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.left, std::vector<std::string>{});
    EXPECT_EQ(run.processes_left, 0);
  }
}

// Each test gets its own temporary folder, holding the scripted systemctl under tools and the
// notify socket. hy_notifier always answers active, so every run checks it once and then drops it.
class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fake_.emplace(dir_ / "tools");
    notify_.emplace((dir_ / "notify").string());
    fake_->SetStates(kNotifier, {"active"});
  }
  // The child goes first, before the socket and tools it was started against; the folder is
  // removed last.
  void TearDown() override {
    child_.reset();
    notify_.reset();
    fake_.reset();
    fs::remove_all(dir_);
  }

  // interval_ms becomes the pass length. A bound_ms of 0 removes any inherited call bound, so the
  // platform layer's own default applies. started_ is taken just before the launch, for the time
  // checks in Shown.
  ChildProcess& Start(int interval_ms = 100, int bound_ms = 0) {
    auto env = hya::platform::testing::CurrentEnvironment();
    // The fake tools folder is put first, so the monitor's systemctl calls reach the script.
    env["PATH"] = fake_->dir().string() + ":" + env["PATH"];
    env["INVOCATION_ID"] = "hy_monitor_test";
    env["NOTIFY_SOCKET"] = notify_->path();
    // Debugger output goes to standard error, which is where WaitForLine and err() read it.
    env["HYA_DEBUG_STDERR"] = "1";
    env["HYA_SYSLOG_SOCKET"] = (dir_ / "no-log").string();
    env["HYA_MONITOR_INTERVAL_MS"] = std::to_string(interval_ms);
    if (bound_ms) env["HYA_SERVICE_CALL_TIMEOUT_MS"] = std::to_string(bound_ms);
    else env.erase("HYA_SERVICE_CALL_TIMEOUT_MS");
    started_ = std::time(nullptr);
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{Program().string()}, env);
    return *child_;
  }

  void Signal(int signo) { ASSERT_EQ(kill(child_->pid(), signo), 0); }

  // Sends a control and waits for the line that says it arrived; its index.
  int Control(int code, std::size_t from = 0) {
    // Control codes are sent as real-time signals offset by 128: code 131 goes out as SIGRTMIN +
    // 3. The result is the index of the "ServiceCtrl: <code>" line found at or after from, or a
    // negative value after 5 s.
    Signal(SIGRTMIN + code - 128);
    return child_->WaitForLine(false, "ServiceCtrl: " + std::to_string(code), 5s, from);
  }

  // The monitor messages control 132 shows, without their "[time]"; 128
  // afterwards marks the end (controls are handled one after the other).
  std::vector<std::string> Shown() {
    int first = Control(132);
    // The search for 128 starts after the 132 line, so the two indices bracket exactly the lines
    // that 132 wrote.
    int last = Control(128, first + 1);
    EXPECT_GT(first, -1);
    EXPECT_GT(last, first);
    std::vector<std::string> texts;
    for (int i = first + 1; i < last; ++i) {
      const std::string& line = child_->err()[i].text;
      // Verbose lines from a pass can fall between the two markers; only lines starting with '['
      // are monitor messages.
      if (line.empty() || line[0] != '[') continue;
      auto close = line.find(']');
      // substr(1, close) also keeps the ']', but atoll stops there. The time must lie between the
      // start and now, with a second of slack each way for rounding.
      long long at = std::atoll(line.substr(1, close).c_str());
      EXPECT_GE(at, started_ - 1) << line;
      EXPECT_LE(at, std::time(nullptr) + 1) << line;
      texts.push_back(line.substr(close + 1));
    }
    return texts;
  }

  // The calls that name hy_agent.service.
  std::vector<std::string> AgentCalls() const {
    std::vector<std::string> calls;
    // Kept in call order, so position i can be compared with the expected i-th call.
    for (const auto& c : fake_->Calls())
      if (c.find(kAgent) != std::string::npos) calls.push_back(c);
    return calls;
  }

  // Waits at most timeout for hy_agent to have been shown n times.
  // Waits (bounded) until the agent's unit has had n calls of any kind.
  void WaitForAgentCalls(std::size_t n, std::chrono::milliseconds timeout) const {
    // Returns quietly on timeout; the exact size check made afterwards reports any shortfall.
    for (auto until = Clock::now() + timeout; Clock::now() < until && AgentCalls().size() < n;)
      std::this_thread::sleep_for(10ms);
  }

  bool WaitForAgentShows(std::size_t n, std::chrono::milliseconds timeout) const {
    for (auto until = Clock::now() + timeout; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      std::size_t shows = 0;
      // Only exact state queries are counted; a start call also names the unit but is not counted.
      for (const auto& c : AgentCalls()) shows += c == kShowAgent;
      if (shows >= n) return true;
    }
    return false;
  }

  // The states of the status reports until STOPPED (or 5 s without one).
  std::vector<std::string> States(std::vector<std::string>* datagrams = nullptr) {
    std::vector<std::string> states;
    // Reading ends at STOPPED or after 5 s without a datagram.
    while (auto d = notify_->Next(5s)) {
      if (datagrams) datagrams->push_back(*d);
      // For "STATUS=RUNNING READY=1" the space is at 14, so substr(7, 7) gives "RUNNING". When
      // there is no space, npos - 7 takes the rest of the datagram.
      auto status = d->substr(7, d->find(' ') - 7);  // after "STATUS="
      states.push_back(status);
      if (status == "STOPPED") break;
    }
    return states;
  }

  fs::path dir_;
  std::optional<FakeSystemctl> fake_;
  std::optional<NotifySocket> notify_;
  std::unique_ptr<ChildProcess> child_;
  long long started_ = 0;
};

TEST_F(Monitor, StartsAStoppedServiceAtMostFiveTimesAndLeavesItAloneOnceSeenOtherwise) {
  struct Case {
    std::string name;
    std::vector<std::string> states, on_start;
    std::vector<std::string> calls;  // hy_agent's, as "show"/"start"
    std::vector<std::string> shown;  // hy_agent's messages
    int bound_ms = 0;
    // Used when the unit's state never ends the checking, so the number of calls grows with time.
    bool open_ended = false;  // the unit stays checked: calls is only the beginning
  };
  const std::string enabling = "hy_agent is not running...enabling.";
  const std::string running = "hy_agent's state: 4...stop monitoring.";
  auto times = [](int n, const std::string& s) { return std::vector<std::string>(n, s); };
  std::vector<std::string> start_show;
  // Five show-then-start pairs, ten calls: each stopped sighting counts one attempt, and checking
  // ends after the fifth.
  for (int i = 0; i < 5; ++i) start_show.insert(start_show.end(), {"show", "start"});
  // "flapping" traced: failed leads to a start (attempt 1), activating leads to nothing, failed
  // leads to a start (attempt 2), and active stops the monitoring. That gives six calls and three
  // messages. "show hanging" relies on its 300 ms bound to turn the hang into a failed query.
  const Case cases[] = {
      {"running", {"active"}, {}, {"show"}, {running}},
      {"stopped for good", {"inactive"}, {}, start_show, times(5, enabling)},
      {"running after one start", {"inactive"}, {"active"}, {"show", "start", "show"}, {enabling, running}},
      {"unknown", {"not-found"}, {}, times(5, "show"), times(5, "Failed to open service hy_agent")},
      {"always activating", {"activating"}, {}, times(8, "show"), {}, 0, true},
      {"flapping", {"failed", "activating", "failed", "active"}, {}, {"show", "start", "show", "show", "start", "show"},
       {enabling, enabling, running}},
      {"show failing", {"fail"}, {}, times(5, "show"), times(5, "Failed to query ServiceStatus for hy_agent :(1722)")},
      {"show hanging", {"hang"}, {}, times(5, "show"), times(5, "Failed to query ServiceStatus for hy_agent :(1053)"), 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by every case in the loop, so the calls and any on-start answers
    // recorded by the previous case are cleared first.
    fs::remove(fake_->dir() / "calls");
    fake_->SetStates(kAgent, c.states);
    fs::remove(fake_->dir() / ("onstart-" + kAgent));
    if (!c.on_start.empty()) fake_->OnStart(kAgent, c.on_start);
    auto& monitor = Start(100, c.bound_ms);
    std::size_t shows = std::count(c.calls.begin(), c.calls.end(), "show");
    ASSERT_TRUE(WaitForAgentShows(shows, 10s)) << monitor.ErrText();
    // A start that follows the last show comes in the same pass; a loaded
    // machine may hold that pass up.
    if (!c.open_ended) WaitForAgentCalls(c.calls.size(), 10s);
    // About four more passes of 100 ms, during which a finished case must make no further call;
    // the exact count below catches any extra one.
    std::this_thread::sleep_for(400ms);  // passes that must not call again
    auto shown = Shown();
    Signal(SIGTERM);
    EXPECT_EQ(monitor.Finish(5s), 0);
    while (notify_->Next(0ms)) {
    }  // a full notify socket would hold up the next run's reports

    auto calls = AgentCalls();
    // An open-ended case is checked only on its first calls, and then only for having no start.
    if (c.open_ended) {
      ASSERT_GE(calls.size(), c.calls.size());
    } else {
      ASSERT_EQ(calls.size(), c.calls.size());
    }
    for (std::size_t i = 0; i < c.calls.size(); ++i) EXPECT_EQ(calls[i], c.calls[i] == "show" ? kShowAgent : kStartAgent) << i;
    if (c.open_ended) {
      for (const auto& call : calls) EXPECT_EQ(call, kShowAgent);
    }

    std::vector<std::string> agent_shown;
    int notifier_shown = 0;
    for (const auto& s : shown) {
      if (s.find("hy_agent") != std::string::npos) agent_shown.push_back(s);
      // hy_notifier answers active, so exactly one stop-monitoring message must appear for it in
      // each case.
      notifier_shown += s == "hy_notifier's state: 4...stop monitoring.";
    }
    EXPECT_EQ(agent_shown, c.shown);
    EXPECT_EQ(notifier_shown, 1);
    // Every systemctl that a "hang" answer left waiting must be gone once the monitor has ended.
    for (pid_t pid : fake_->HungPids()) EXPECT_FALSE(ProcessRuns(pid)) << "left running: " << pid;
  }
}

TEST_F(Monitor, ControlsToggleTheVerboseLinesAndOthersOnlyShowTheirCode) {
  fake_->SetStates(kAgent, {"activating"});
  auto& monitor = Start();
  // The monitor prints this verbose line on each pass while the agent stays activating.
  const std::string status_line = "hy_agent's status: 2";
  ASSERT_GE(monitor.WaitForLine(false, status_line, 10s), 0) << monitor.ErrText();

  int off = Control(131);
  ASSERT_GE(off, 0);
  auto shows = AgentCalls().size();
  // Three more queries with verbose off; at most one status line may slip through, from a pass
  // already under way when 131 arrived.
  ASSERT_TRUE(WaitForAgentShows(shows + 3, 5s));
  int on = Control(131, off + 1);
  ASSERT_GT(on, off);
  int silenced = 0;
  for (int i = off + 1; i < on; ++i) silenced += monitor.err()[i].text.find("status:") != std::string::npos;
  EXPECT_LE(silenced, 1) << "verbose lines went on after 131";  // one pass may have been under way
  // After the second 131 the status lines must come back.
  EXPECT_GE(monitor.WaitForLine(false, status_line, 5s, on + 1), 0);

  // 128 is not a monitor control; it writes only its "ServiceCtrl" line and changes nothing else.
  int other = Control(128);
  ASSERT_GE(other, 0);
  // An activating agent never adds a message, so the notifier's message is the only one shown.
  EXPECT_EQ(Shown(), std::vector<std::string>{"hy_notifier's state: 4...stop monitoring."});
  Signal(SIGTERM);
  EXPECT_EQ(monitor.Finish(5s), 0);
}

TEST_F(Monitor, AStopEndsTheSleepAtOnceWithoutAnotherPass) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    fs::remove(fake_->dir() / "calls");
    fake_->SetStates(kAgent, {"inactive"});
    // A 60 s pass, so the first pass never comes within the test; the stop has to wake the sleep
    // itself.
    auto& monitor = Start(60000);
    std::vector<std::string> datagrams;
    std::vector<std::string> states;
    while (auto d = notify_->Next(5s)) {
      datagrams.push_back(*d);
      if (d->find("READY=1") != std::string::npos) break;
    }
    ASSERT_FALSE(datagrams.empty());
    ASSERT_NE(datagrams.back().find("READY=1"), std::string::npos);
    auto sent = Clock::now();
    Signal(signo);
    auto rest = States(&datagrams);
    EXPECT_EQ(monitor.Finish(5s), 0);
    EXPECT_LT(Clock::now() - sent, 1s);
    EXPECT_EQ(rest, (std::vector<std::string>{"STOP_PENDING", "STOPPED"}));
    // Four reports in all: START_PENDING, RUNNING, then STOP_PENDING with checkpoint 15000 and
    // STOPPING=1, then STOPPED.
    ASSERT_EQ(datagrams.size(), 4u);
    EXPECT_EQ(datagrams[0].substr(0, 21), "STATUS=START_PENDING ");
    EXPECT_EQ(datagrams[1].substr(0, 15), "STATUS=RUNNING ");
    EXPECT_NE(datagrams[2].find("checkpoint=15000"), std::string::npos) << datagrams[2];
    EXPECT_NE(datagrams[2].find("STOPPING=1"), std::string::npos) << datagrams[2];
    std::vector<std::string> calls;
    // Apart from is-system-running, only the version query was made; nothing reached hy_agent, so
    // no pass ran.
    for (const auto& c : fake_->Calls())
      if (c != "is-system-running") calls.push_back(c);
    EXPECT_EQ(calls, std::vector<std::string>{"show -p Version"});
  }
}

TEST_F(Monitor, AManagerThatCannotBeOpenedEndsTheRunWithStatus1) {
  for (std::string answer : {"fail", "hang"}) {
    SCOPED_TRACE(answer);
    // A failing probe, or one hanging past the 300 ms bound, must give START_PENDING then STOPPED
    // and exit status 1.
    fake_->SetProbe({answer});
    auto& monitor = Start(100, 300);
    auto states = States();
    EXPECT_EQ(monitor.Finish(5s), 1);
    EXPECT_EQ(states, (std::vector<std::string>{"START_PENDING", "STOPPED"}));
    EXPECT_NE(monitor.ErrText().find("Failed to open SCManager"), std::string::npos) << monitor.ErrText();
  }
  EXPECT_TRUE(AgentCalls().empty());
}

// Each hanging call leaves two processes in HungPids. hung(2) means the first query is hanging,
// and hung(4) means the second one is.
TEST_F(Monitor, AHangingManagerLeavesControlsAnsweredAndAStopEndsWithinOneBound) {
  fake_->SetStates(kAgent, {"hang"});
  // A bound long enough that an answer held up by the hanging call (a whole
  // bound) stands apart from a prompt one on a loaded machine.
  auto& monitor = Start(100, 1500);
  auto hung = [&](std::size_t n) {
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(5ms))
      if (fake_->HungPids().size() >= n) return true;
    return false;
  };
  ASSERT_TRUE(hung(2)) << monitor.ErrText();  // a call hangs now
  auto asked = Clock::now();
  ASSERT_GE(Control(132), 0);
  // An answer to 132 well inside the 1500 ms bound shows that the control did not wait for the
  // hanging query.
  EXPECT_LT(Clock::now() - asked, 1000ms);
  ASSERT_TRUE(hung(4));  // the next call hangs
  auto first = fake_->HungPids();
  // When the next query starts, the first one's systemctl must have been reaped and what it
  // started must be gone.
  EXPECT_TRUE(ProcessReaped(first[0])) << "the first call's systemctl was not reaped";
  EXPECT_FALSE(ProcessRuns(first[1])) << "what the first call started runs on";
  auto sent = Clock::now();
  Signal(SIGTERM);
  EXPECT_EQ(monitor.Finish(5s), 0);
  // The stop must end the run within about one bound plus slack, however far the hanging query had
  // got.
  EXPECT_LT(Clock::now() - sent, 2500ms);
  for (pid_t pid : fake_->HungPids()) EXPECT_FALSE(ProcessRuns(pid)) << "left running: " << pid;
  auto calls = AgentCalls();
  // Only the two hanging queries were made; none came after the stop.
  EXPECT_EQ(calls.size(), 2u);  // none after the stop
}

}  // namespace
