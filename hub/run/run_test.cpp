// The runner as its parent drives it: the real hya-connect main with the hub
// as its child, and a probe runner with small children for the cases the hub
// cannot produce on demand.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "net/ipc/ipc.hpp"
#include "net/mqtt/mqttio/mqttio.hpp"
#include "testing/child.hpp"
#include "testing/temp_dir.hpp"

namespace hya::run {
namespace {

using namespace std::chrono_literals;
using testing::Child;
namespace fs = std::filesystem;

std::string Connect() { return testing::BinDir() + "/hya-connect"; }

class Runner : public ::testing::Test {
 protected:
  void TearDown() override { child_.reset(); }  // before the folder goes
  // Starts a program (a path) in the test folder (its logs go there) with the test as its parent.
  // redirect: shell redirections of the program's streams ("2>err.txt").
  Child& Start(const std::string& program, const std::vector<std::string>& args, const std::string& redirect = "") {
    std::string line = "cd '" + dir_.string() + "' && exec '" + program + "'";
    for (const auto& a : args) line += " '" + a + "'";
    if (!redirect.empty()) line += " " + redirect;
    child_ = std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", line},
                                     std::vector<std::string>{"HYA_PIPE_DIR=" + dir_.string()});
    return *child_;
  }
  std::string Log(const std::string& name) { return tmp_.Read(name); }
  // Waits until the log holds count lines matching pattern.
  bool LogHas(const std::string& name, const std::string& pattern, int count = 1) {
    std::regex re(pattern);
    for (int i = 0; i < 1000; ++i) {
      std::string text = Log(name);
      auto n = std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator());
      if (n >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  static int Count(const std::string& text, const std::string& pattern) {
    std::regex re(pattern);
    return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
  }
  static bool Gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }
  // Gone, or ended and waiting for a reaper that is not the test.
  static bool Ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.substr(close + 2, 1) == "Z";
  }
  static std::size_t OpenDescriptors(pid_t pid) {
    std::size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"); it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
  testing::TempDir tmp_{"run_test"};
  fs::path dir_ = tmp_.path;
  std::unique_ptr<Child> child_;
};

TEST_F(Runner, OrderlyEndsAreFinalAndUnexpectedOnesRestartTwiceThenSupport) {
  Child& r = Start(HYA_RUN_PROBE, {"runner", "calm=exiting", "flaky=die"});
  EXPECT_EQ(r.Wait(30s), 0);
  std::string log = Log("probe-0.log");
  EXPECT_EQ(Count(log, R"(\[calm\] starting .*run_probe child exiting)"), 1) << log;
  EXPECT_EQ(Count(log, R"(\[calm\] exit status 0 real:\S+ usr:\S+ sys:\S+ left:\d)"), 1) << log;
  EXPECT_EQ(Count(log, R"(\[flaky\] starting )"), 3) << log;
  EXPECT_EQ(Count(log, R"(\[flaky\] exit status 3 )"), 3) << log;
  EXPECT_EQ(Count(log, R"(Z [0-9a-f]{4,}:[0-9a-f]{4,}:[0-9a-f]{4,} \[run\] starting probe\n)"), 1) << log;
  EXPECT_EQ(Count(log, R"(\[run\] stopping probe\n)"), 1) << log;
  EXPECT_EQ(r.ReadAll(Child::kStdout, 1s), "");
}

TEST_F(Runner, StartAndFixRecordsStderrLimitsAndShutdown) {
  // The runner's own standard error goes to a file: the cut line is longer than a pipe holds.
  Child& r = Start(HYA_RUN_PROBE, {"runner", "keeper=serve", "flaky=die", "noisy=longline", "stranger=auth"}, "2>err.txt");
  ASSERT_TRUE(LogHas("probe-0.log", R"(\[flaky\] exit status 3 )", 3));
  ASSERT_TRUE(r.Write(R"({"Topic":"start","Name":"flaky"})" "\n"));
  ASSERT_TRUE(LogHas("probe-0.log", R"(\[hya\]  started flaky \(rejected: in support state\))"));
  ASSERT_TRUE(r.Write(R"({"Topic":"fix","Name":"flaky"} {"Topic":"start","Name":"flaky"})" "\n"));
  ASSERT_TRUE(LogHas("probe-0.log", R"(\[hya\]  fixed flaky\n)"));
  ASSERT_TRUE(LogHas("probe-0.log", R"(\[flaky\] starting )", 4));
  ASSERT_TRUE(r.Write(R"({"Topic":"start","Name":"nobody"})" "\n"));
  ASSERT_TRUE(LogHas("probe-0.log", R"(\[hya\]  started nobody \(rejected: not listed\))"));
  ASSERT_TRUE(LogHas("probe-0.log", R"(\[noisy\] after the long line\n)"));
  // Running is not a state of the parent: refused, and the runner goes on.
  ASSERT_TRUE(r.Write(R"({"Topic":"running"})" "\n"));
  ASSERT_TRUE(LogHas("probe-0.log", R"(run: : illegal state change:  to running)"));

  // The end of the runner's input alone changes nothing.
  r.CloseStdin();
  EXPECT_FALSE(r.Wait(300ms));
  // Credentials from a child other than the hub are not relayed.
  EXPECT_FALSE(r.ReadLine(Child::kStdout, 100ms));

  r.Signal(SIGTERM);
  EXPECT_EQ(r.Wait(30s), 0);
  std::string log = Log("probe-0.log");
  EXPECT_EQ(Count(log, R"(\[keeper\] served: goodbye)"), 1) << log;
  // The long line is cut, said so once, and reading went on to the end.
  EXPECT_NE(log.find("[noisy] " + std::string(65536, 'x') + "\n"), std::string::npos);
  EXPECT_EQ(Count(log, R"(\[noisy\] stderr: line too long \(cut at 65536 bytes, reading goes on\)\n)"), 1);
  EXPECT_EQ(Count(log, R"(\[noisy\] served: goodbye)"), 1);
  EXPECT_EQ(Count(log, R"(\[noisy\] exit status 0 )"), 1);
  EXPECT_EQ(Count(log, R"(\[keeper\] exit status 0 )"), 1) << log;
}

// The runner's own standard error goes to a file: nobody reads it while the child chatters.
TEST_F(Runner, EndsCleanlyWhileAChildChattersOnASignalAfterItsInputEndedOrNot) {
  struct Case {
    const char* name;
    int signo;
    bool inputEnded;
  } cases[] = {{"SIGINT", SIGINT, false}, {"SIGTERM", SIGTERM, false}, {"end of input, SIGTERM", SIGTERM, true}};
  const std::string stamped = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ [0-9a-f]{4,}:[0-9a-f]{4,}:[0-9a-f]{4,} \[(run|chatty)\] )";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"probe-0.log", "probe-1.log", "probe-2.log", "err.txt"}) fs::remove(dir_ / f);
    const std::string line = "cd '" + dir_.string() + "' && exec '" HYA_RUN_PROBE "' runner chatty=chatty 2>err.txt";
    child_ = std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", line});
    ASSERT_TRUE(LogHas("probe-0.log", R"(\[chatty\] chat 1000\n)"));
    if (c.inputEnded) child_->CloseStdin();
    child_->Signal(c.signo);
    ASSERT_EQ(child_->Wait(30s), 0);

    std::smatch m;
    std::string err = Log("err.txt");
    ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(threads before:(\d+) after:(\d+)\n)"))) << err.substr(err.size() - 500);
    EXPECT_EQ(m[1], m[2]) << "every thread of the runner is joined";
    // The kept files, oldest first: whole stamped lines, the chatter without a gap, "stopping" last.
    std::string log = Log("probe-2.log") + Log("probe-1.log") + Log("probe-0.log");
    std::istringstream lines(log);
    std::regex form(stamped + ".*"), chat(stamped + "chat (\\d+)");
    long next = -1, chats = 0;
    std::string l, last;
    while (std::getline(lines, l)) {
      ASSERT_TRUE(std::regex_match(l, form)) << l;
      if (std::regex_match(l, m, chat)) {
        const long n = std::stol(m[2]);
        if (next >= 0) { ASSERT_EQ(n, next); }
        next = n + 1;
        ++chats;
      }
      last = l;
    }
    EXPECT_GT(chats, 1000);
    EXPECT_EQ(Count(log, R"(\[chatty\] served: goodbye\n)"), 1);
    EXPECT_EQ(Count(log, R"(\[chatty\] exit status 0 real:)"), 1);
    EXPECT_TRUE(std::regex_search(last, std::regex(R"(\[run\] stopping probe$)"))) << last;
  }
}

TEST_F(Runner, ARunnerStartedByARunnerEnds) {
  Child& r = Start(HYA_RUN_PROBE, {"runner", "keeper=serve"});
  ASSERT_TRUE(r.Write(R"({"Topic":"hello","Body":"aHVi"})" "\n"));
  EXPECT_EQ(r.Wait(10s), 1);
  EXPECT_EQ(r.ReadLine(Child::kStdout, 1s), R"({"Topic":"exiting"})");
  EXPECT_NE(r.ReadAll(Child::kStderr, 1s).find("detected recursive runner.\n"), std::string::npos);
}

struct Credentials {
  std::string addr, pass;
};

Credentials ReadHyaAuth(Child& r) {
  auto line = r.ReadLine(Child::kStdout, 20s);
  EXPECT_TRUE(line);
  if (!line) return {};
  auto o = boost::json::parse(*line).as_object();
  EXPECT_EQ(o.at("Topic"), "auth/mqtt");
  EXPECT_EQ(o.at("Name"), "hya");
  return {std::string(o.at("Addr").as_string()), std::string(o.at("Pass").as_string())};
}

TEST_F(Runner, MainRunsTheHubRelaysItsCredentialsAndRestartsIt) {
  fs::create_directory(dir_ / "diag");
  Child& r = Start(Connect(), {"main"});
  Credentials first = ReadHyaAuth(r);
  ASSERT_FALSE(first.pass.empty());

  // The hub's standard error is logged with its prefix.
  auto conn = RunSync(ipc::Dial(WithTimeout(Context(), 5s).first, "unix", first.addr));
  ASSERT_TRUE(conn);
  (*conn)->SetReadDeadline(Clock::now() + 5s);
  EXPECT_FALSE(RunSync(mqttio::Connect(**conn, {.Clean = true, .ClientId = "hya", .User = "hya", .Password = first.pass})));
  ASSERT_TRUE(LogHas("diag/hya-connect-0.log", R"( [0-9a-f]{4,}:[0-9a-f]{4,}:[0-9a-f]{4,} \[hub\] hya connected\n)"));
  EXPECT_FALSE((*conn)->Close());

  std::smatch m;
  std::string log = Log("diag/hya-connect-0.log");
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"( ([0-9a-f]+):[0-9a-f]+:[0-9a-f]+ \[hub\] starting )")));
  const pid_t hub = static_cast<pid_t>(std::stol(m[1], nullptr, 16));
  const std::size_t descriptors = OpenDescriptors(r.Pid());
  ASSERT_EQ(::kill(hub, SIGKILL), 0);
  // The first hub's bridge may have repeated its record before it was killed.
  Credentials second = ReadHyaAuth(r);
  for (int i = 0; i < 5 && second.pass == first.pass; ++i) second = ReadHyaAuth(r);
  EXPECT_NE(second.pass, first.pass);
  EXPECT_TRUE(LogHas("diag/hya-connect-0.log", R"(\[hub\] signal: killed real:)"));
  EXPECT_TRUE(LogHas("diag/hya-connect-0.log", R"(\[hub\] starting )", 2));
  EXPECT_TRUE(Gone(hub)) << "the killed hub was reaped";
  EXPECT_EQ(OpenDescriptors(r.Pid()), descriptors) << "no pipe left behind";

  // Shutdown: the hub is told goodbye and ends, then the runner.
  r.Signal(SIGINT);
  EXPECT_EQ(r.Wait(30s), 0);
  log = Log("diag/hya-connect-0.log");
  EXPECT_EQ(Count(log, R"(\[hub\] exit status 0 real:.* left:0\n)"), 1) << log;
  EXPECT_EQ(Count(log, R"(\[run\] stopping )"), 1);
}

TEST_F(Runner, TheEndOfItsParentEndsTheRunnerAndItsHub) {
  fs::create_directory(dir_ / "diag");
  // The runner's parent is a shell that ends a little after starting it.
  const std::string line = "cd '" + dir_.string() + "' && { '" + testing::BinDir() + "/hya-connect' main & sleep 1; }";
  child_ = std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", line},
                                   std::vector<std::string>{"HYA_PIPE_DIR=" + dir_.string()});
  ASSERT_FALSE(ReadHyaAuth(*child_).pass.empty());
  EXPECT_EQ(child_->Wait(10s), 0);
  ASSERT_TRUE(LogHas("diag/hya-connect-0.log", R"(\[run\] stopping )"));
  std::string log = Log("diag/hya-connect-0.log");
  EXPECT_EQ(Count(log, R"(\[hub\] exit status 0 real:)"), 1) << log;
  // The runner says so on its standard error (the hub, seeing its grandparent go, may end by itself first).
  EXPECT_NE(child_->ReadAll(Child::kStderr, 5s).find("shutting down due to parent exit"), std::string::npos);
}

TEST_F(Runner, ARunnerWhoseParentEndedBeforeItStartedEnds) {
  fs::create_directory(dir_ / "diag");
  // The runner's parent is gone by the time it runs: it is the reaper's from its first instruction.
  const std::string line = "cd '" + dir_.string() + "' && ( sleep 0.3; exec '" + testing::BinDir() +
                           "/hya-connect' main ) & echo $!; exit 0";
  child_ = std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", line},
                                   std::vector<std::string>{"HYA_PIPE_DIR=" + dir_.string()});
  auto pid = child_->ReadLine(Child::kStdout, 5s);
  ASSERT_TRUE(pid);
  const pid_t orphan = static_cast<pid_t>(std::stol(*pid));
  EXPECT_EQ(child_->Wait(5s), 0);
  const auto start = Clock::now();
  // Standard error ends when the orphan (and any child of it) does.
  const std::string err = child_->ReadAll(Child::kStderr, 5s);
  const auto took = Clock::now() - start;
  // Its streams close a moment before it ends.
  bool ended = Ended(orphan);
  for (int i = 0; i < 100 && !ended; ++i, ended = Ended(orphan)) std::this_thread::sleep_for(10ms);
  if (!ended) ::kill(orphan, SIGKILL);
  EXPECT_TRUE(ended);
  EXPECT_LT(took, 1500ms);
  EXPECT_NE(err.find("shutting down due to parent exit"), std::string::npos) << err;
}

// Outside text in the hub's log lines is cut and escaped: no client makes a line
// the runner cannot take, and the hub never dies of writing its standard error.
TEST_F(Runner, LongUserNamesClientIdsAndTopicsNeitherEndNorRestartTheHub) {
  fs::create_directory(dir_ / "diag");
  Child& r = Start(Connect(), {"main"});
  Credentials creds = ReadHyaAuth(r);
  ASSERT_FALSE(creds.pass.empty());
  const std::string huge(65535, 'u');  // the longest an MQTT string can be
  auto dial = [&] {
    auto conn = RunSync(ipc::Dial(WithTimeout(Context(), 5s).first, "unix", creds.addr));
    EXPECT_TRUE(conn) << conn.error().Text();
    if (conn) (*conn)->SetReadDeadline(Clock::now() + 5s);
    return conn ? *conn : nullptr;
  };
  for (int i = 0; i < 3; ++i) {
    auto conn = dial();
    ASSERT_TRUE(conn);
    (void)RunSync(mqttio::Connect(*conn, {.Clean = true, .ClientId = "hya", .User = huge, .Password = "wrong"}));
    EXPECT_FALSE(conn->Close());
  }
  {
    // The anonymous login under a long client id of the "cli" policy (a hub may refuse so long a CONNECT).
    auto conn = dial();
    ASSERT_TRUE(conn);
    (void)RunSync(mqttio::Connect(*conn, {.Clean = true, .ClientId = "cli:" + huge.substr(4), .User = "none", .Password = "anon"}));
    EXPECT_FALSE(conn->Close());
  }
  {
    // A publish the policy refuses, on a topic of outside bytes.
    auto conn = dial();
    ASSERT_TRUE(conn);
    ASSERT_FALSE(RunSync(mqttio::Connect(*conn, {.Clean = true, .ClientId = "cli:1", .User = "none", .Password = "anon"})));
    mqttio::Encoder enc(*conn);
    ASSERT_FALSE(RunSync(enc.Publish(0, mqttio::Text{.Topic = "x/\x1b[2J" + huge.substr(6), .Body = "b"})));
    ASSERT_TRUE(LogHas("diag/hya-connect-0.log", R"(\[hub\] cli:1 > qos0 x/\\x1b\[2Ju+\.\.\.\(65535 bytes\) \(rejected by policy\)\n)")) << Log("diag/hya-connect-0.log").substr(0, 5000);
    EXPECT_FALSE(conn->Close());
  }
  // The same hub, on the same socket, with the same credentials.
  auto conn = dial();
  ASSERT_TRUE(conn);
  EXPECT_FALSE(RunSync(mqttio::Connect(*conn, {.Clean = true, .ClientId = "hya", .User = "hya", .Password = creds.pass})));
  ASSERT_TRUE(LogHas("diag/hya-connect-0.log", R"(\[hub\] hya connected\n)"));
  EXPECT_FALSE(conn->Close());

  std::string log = Log("diag/hya-connect-0.log");
  EXPECT_EQ(Count(log, R"(\[hub\] starting )"), 1) << "no restart";
  EXPECT_EQ(Count(log, R"(line too long)"), 0);
  // Each long CONNECT is refused as over sized before it is read, or read and
  // logged bounded: three wrong passwords and one long client id.
  EXPECT_EQ(Count(log, R"((invalid credentials: u+\.\.\.\(65535 bytes\)|\[hub\] cli:u+\.\.\.\(65535 bytes\) connected|over sized packet)\n)"), 4)
      << log.substr(0, 4000);
  std::istringstream lines(log);
  for (std::string l; std::getline(lines, l);) EXPECT_LT(l.size(), 1024u) << l.substr(0, 200);
  r.Signal(SIGTERM);
  EXPECT_EQ(r.Wait(30s), 0);
}

// The sockets a killed hub leaves are removed at the next start; those a live hub listens on stay.
TEST_F(Runner, AHubKilledTwiceLeavesOneSocketAndAnotherLiveHubKeepsItsOwn) {
  fs::create_directory(dir_ / "diag");
  auto hubSockets = [&] {
    std::set<std::string> found;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.is_socket() && e.path().filename().string().starts_with("hya-connect-hub-")) found.insert(e.path().string());
    return found;
  };
  // Another hub in the same folder, alive throughout, and files of other kinds or names that stay.
  Child other({testing::BinDir() + "/hya-connect", "hub"}, {"HYA_PIPE_DIR=" + dir_.string()});
  ASSERT_TRUE(other.ReadLine(Child::kStdout, 20s));  // "running"
  const std::set<std::string> others = hubSockets();
  ASSERT_EQ(others.size(), 1u);
  const std::string plain = tmp_.Write("hya-connect-hub-00000000-0000-0000-0000-000000000000", "");

  Child& r = Start(Connect(), {"main"});
  std::string pass = ReadHyaAuth(r).pass;
  for (int kill = 1; kill <= 2; ++kill) {
    // Killed once it has said all it says at start-up.
    ASSERT_TRUE(LogHas("diag/hya-connect-0.log", R"(\[hub\] resend done)", kill));
    std::string log = Log("diag/hya-connect-0.log");
    std::smatch m;
    std::regex starting(R"( ([0-9a-f]+):[0-9a-f]+:[0-9a-f]+ \[hub\] starting )");
    pid_t hub = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), starting); it != std::sregex_iterator(); ++it)
      hub = static_cast<pid_t>(std::stol((*it)[1], nullptr, 16));
    ASSERT_EQ(::kill(hub, SIGKILL), 0);
    std::string next = ReadHyaAuth(r).pass;
    for (int i = 0; i < 5 && next == pass; ++i) next = ReadHyaAuth(r).pass;
    ASSERT_NE(next, pass);
    pass = next;
  }
  ASSERT_TRUE(LogHas("diag/hya-connect-0.log", R"(\[hub\] starting )", 3));
  const std::set<std::string> now = hubSockets();
  EXPECT_EQ(now.size(), 2u) << "this hub's and the other's";
  for (const auto& o : others) EXPECT_TRUE(now.contains(o)) << o;
  EXPECT_TRUE(fs::exists(plain));
  EXPECT_TRUE(LogHas("diag/hya-connect-0.log", R"(\[hub\] hub: removed stale socket )", 2)) << Log("diag/hya-connect-0.log");
  r.Signal(SIGTERM);
  EXPECT_EQ(r.Wait(30s), 0);
  other.CloseStdin();
  EXPECT_EQ(other.Wait(30s), 0);
}

TEST_F(Runner, WithoutItsLogFolderTheRunnerLogsToStandardErrorOnly) {
  Child& r = Start(Connect(), {"main"});
  ASSERT_FALSE(ReadHyaAuth(r).pass.empty());
  r.Signal(SIGTERM);
  EXPECT_EQ(r.Wait(30s), 0);
  std::string err = r.ReadAll(Child::kStderr, 5s);
  EXPECT_NE(err.find("diag/hya-connect-0.log"), std::string::npos) << err;
  EXPECT_NE(err.find("[hub] starting "), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir_ / "diag"));
}

}  // namespace
}  // namespace hya::run
