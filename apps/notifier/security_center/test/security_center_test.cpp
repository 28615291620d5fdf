// The Security Center reporter on its status file: the file itself (entries,
// the lock, errors, concurrent writers), the reporter's reading of agent
// statuses, the forced-off count, the start-up report from the markers, and
// `notifier -unregwsc` run beside a reporter that keeps writing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "apps/notifier/common/debug_trace.hpp"
#include "apps/notifier/common/json.hpp"
#include "apps/notifier/common/resources.hpp"
#include "apps/notifier/common/test/trace_capture.hpp"
#include "apps/notifier/security_center/security_center_file.hpp"
#include "apps/notifier/security_center/security_center_markers.hpp"
#include "apps/notifier/security_center/security_center_reporter.hpp"
#include "platform/registry.hpp"
#include "platform/testing/child_process.hpp"

namespace hya::notifier {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;
using namespace std::chrono_literals;

// The keys the status file uses, the same text ProductClassName gives.
constexpr const char* kAV = "AntiVirusProduct";
constexpr const char* kAS = "AntiSpywareProduct";
constexpr const char* kFW = "FirewallProduct";

// One feature object of an agent status: isRealTime and isConfigured are the flags the reporter
// reads as on, and rules is the firewall's rule count.
std::string Feature(const std::string& name, bool realTime, bool configured, int rules) {
  return R"({"name":")" + name + R"(","isRealTime":)" + (realTime ? "true" : "false") + R"(,"isConfigured":)" +
         (configured ? "true" : "false") + R"(,"rules":)" + std::to_string(rules) + "}";
}

// Wraps the features in a notifications array holding one AgentStatus notification.
std::string AgentStatus(const std::string& features) {
  return R"({"notifications":[{"type":"AgentStatus","data":{"isActivated":true,"features":[)" + features + "]}}]}";
}

std::string AmStatus(bool on) { return AgentStatus(Feature("am", on, false, 0)); }
// The firewall status always carries 4 rules, so its on state follows the flag alone.
std::string FwStatus(bool on) { return AgentStatus(Feature("fw", on, false, 4)); }

// A status handed to the reporter as the relay hands it: the text and its parse.
void Update(ActionCenterReporter& reporter, const std::string& status, bool force) {
  // Text that is not JSON parses to null and is passed on as null, which the reporter traces and
  // ignores.
  Json message = ParseJson(status);
  reporter.UpdateActionCenter(status, message.get(), force);
}

class SecurityCenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own temporary root; the status file's folder and the registry folder
    // named by HYA_REGISTRY_DIR both live under it and are removed in TearDown.
    char tmpl[] = "/tmp/nwsc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(Folder());
    setenv("HYA_REGISTRY_DIR", (root_ + "/registry").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("HYA_REGISTRY_DIR");
    fs::remove_all(root_);
  }

  std::string Folder() const { return root_ + "/appdata"; }
  std::string FilePath() const { return Folder() + "/security-center.json"; }

  ActionCenterSettings Settings(std::chrono::milliseconds lockWait = kSecurityCenterLockWait) const {
    return {Folder(), {"Halyard Agent 20", "/opt/hya/hya"}, lockWait};
  }

  // The status file; an empty object when there is none.
  Json Document() const {
    std::ifstream in(FilePath());
    std::string text{std::istreambuf_iterator<char>(in), {}};
    // A missing file reads as "{}". Unparsable text fails the expectation but still returns an
    // empty object, so the test goes on.
    Json document = ParseJson(text.empty() ? "{}" : text);
    EXPECT_TRUE(document) << text;
    return document ? std::move(document) : ParseJson("{}");
  }
  const cJSON* Entry(const Json& document, const char* product) const {
    return cJSON_GetObjectItemCaseSensitive(document.get(), product);
  }
  std::optional<std::string> State(const char* product) const {
    Json document = Document();
    const cJSON* entry = Entry(document, product);
    if (!entry) return std::nullopt;
    return JsonString(entry, "state");
  }
  std::int64_t Writes(const char* product) const { return JsonInt(Entry(Document(), product), "writes", 0); }
  // upToDate read as a number: 1 for true, 0 for false, and -1 when the entry or key is missing,
  // as for the firewall.
  std::int64_t UpToDate(const char* product) const { return JsonInt(Entry(Document(), product), "upToDate", -1); }

  static void MakeKey(reg::Root root, std::string_view path) { ASSERT_TRUE(reg::Key::Create(root, path)); }
  static bool KeyExists(std::string_view path) {
    return reg::Key::Open(reg::Root::LocalMachine, path).has_value();
  }

  // An exclusive flock on the lock file, as another writer holds it.
  class HeldLock {
   public:
    // A second open file description, so the flock conflicts with the one SecurityCenterFile takes
    // even inside this process. It blocks until the lock is had and holds it until the destructor
    // closes the descriptor.
    explicit HeldLock(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
      EXPECT_GE(fd_, 0);
      EXPECT_EQ(flock(fd_, LOCK_EX), 0);
    }
    ~HeldLock() { close(fd_); }

   private:
    int fd_;
  };

  std::string root_;
};

// ---- The file ----

TEST_F(SecurityCenterTest, EntriesHoldWhatWasWrittenAndUnregisteringRemovesOnlyItsOwn) {
  SecurityCenterFile center(Folder());
  ASSERT_EQ(center.Register(SecurityProduct::AntiVirus, "Halyard Agent 20", "/opt/hya/hya"), 0u);
  ASSERT_EQ(center.Register(SecurityProduct::Firewall, "Halyard Agent 20", "/opt/hya/hya"), 0u);
  {
    Json document = Document();
    const cJSON* av = Entry(document, kAV);
    ASSERT_NE(av, nullptr);
    EXPECT_EQ(JsonString(av, "displayName"), "Halyard Agent 20");
    EXPECT_EQ(JsonString(av, "path"), "/opt/hya/hya");
    EXPECT_EQ(JsonString(av, "state"), "off");
    EXPECT_EQ(JsonInt(av, "upToDate", -1), 0);
    EXPECT_EQ(JsonInt(av, "substatus", -1), 0);
    EXPECT_EQ(JsonInt(av, "writes"), 1);
    // Only the length of "time" is checked, because its value changes with the clock.
    EXPECT_EQ(JsonString(av, "time").size(), std::string("2024-05-01T12:00:00Z").size());
    EXPECT_EQ(cJSON_GetObjectItem(Entry(document, kFW), "upToDate"), nullptr);
  }
  struct stat st {};
  ASSERT_EQ(stat(FilePath().c_str(), &st), 0);
  // The file must be readable by other tools even though its temporary was created with owner-only
  // permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  struct Case {
    int state;
    const char* text;
  };
  // The state 7 case checks that any unknown state is written as "off".
  for (Case c : {Case{kWscStateOn, "on"}, Case{kWscStateSnoozed, "snoozed"}, Case{7, "off"}, Case{kWscStateOn, "on"}}) {
    ASSERT_EQ(center.UpdateStatus(SecurityProduct::AntiVirus, c.state, true), 0u);
    EXPECT_EQ(State(kAV), c.text) << c.state;
  }
  ASSERT_EQ(center.UpdateSubstatus(SecurityProduct::AntiVirus, 1), 0u);
  EXPECT_EQ(JsonInt(Entry(Document(), kAV), "substatus"), 1);
  EXPECT_EQ(UpToDate(kAV), 1);
  // Six writes: one from Register, four from UpdateStatus, and one from UpdateSubstatus.
  EXPECT_EQ(Writes(kAV), 6);

  // The anti-spyware product was never registered, so its status is refused.
  EXPECT_EQ(center.UpdateStatus(SecurityProduct::AntiSpyware, kWscStateOn, true), kWscNotRegistered);
  EXPECT_EQ(center.Unregister(SecurityProduct::AntiVirus), 0u);
  EXPECT_EQ(State(kAV), std::nullopt);
  EXPECT_EQ(State(kFW), "off");
  // A second Unregister finds no entry, and a substatus for the removed product is refused the
  // same way.
  EXPECT_EQ(center.Unregister(SecurityProduct::AntiVirus), kWscNotRegistered);
  EXPECT_EQ(center.UpdateSubstatus(SecurityProduct::AntiVirus, 1), kWscNotRegistered);
}

TEST_F(SecurityCenterTest, AHeldLockAnswersPendingAfterASecondAndAMissingFolderAnIoError) {
  SecurityCenterFile center(Folder());
  {
    HeldLock held(center.LockPath());
    auto start = std::chrono::steady_clock::now();
    // With the lock held elsewhere, Register waits the default second and answers kWscPending; the
    // file is never created.
    EXPECT_EQ(center.Register(SecurityProduct::AntiVirus, "n", "p"), kWscPending);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 10s);
    EXPECT_FALSE(fs::exists(FilePath()));
  }
  // Once the held lock is released, the same call succeeds, because nothing from the pending call
  // remains.
  EXPECT_EQ(center.Register(SecurityProduct::AntiVirus, "n", "p"), 0u);

  SecurityCenterFile missing(root_ + "/no-such-folder");
  // In a missing folder the lock file cannot be opened, and the answer is the I/O error's result
  // code in the 0x8007 form.
  EXPECT_EQ(missing.Register(SecurityProduct::AntiVirus, "n", "p"), 0x80070002u);
}

TEST_F(SecurityCenterTest, TwoWritersOfOneFileLoseNoWrite) {
  constexpr int kRounds = 40;
  // Each thread uses its own SecurityCenterFile on the same folder, so only the flock keeps their
  // read, change and replace steps apart.
  auto writer = [&](SecurityProduct product) {
    SecurityCenterFile center(Folder());
    ASSERT_EQ(center.Register(product, "n", "p"), 0u);
    for (int i = 0; i < kRounds; ++i) ASSERT_EQ(center.UpdateStatus(product, i % 2, true), 0u);
  };
  std::thread antiVirus(writer, SecurityProduct::AntiVirus);
  std::thread firewall(writer, SecurityProduct::Firewall);
  antiVirus.join();
  firewall.join();
  // 41 writes on each entry: one registration plus 40 status updates. A lost write would leave a
  // lower count.
  EXPECT_EQ(Writes(kAV), 1 + kRounds);
  EXPECT_EQ(Writes(kFW), 1 + kRounds);
}

// ---- The reporter ----

TEST_F(SecurityCenterTest, StatusesSetTheProductsTheyName) {
  struct Case {
    const char* name;
    std::string status;
    std::optional<std::string> antiMalware, firewall;  // nothing: no entry
  };
  // Each case names the expected "state" of the anti-malware products and of the firewall; nullopt
  // means the product got no entry.
  const Case cases[] = {
      {"am real time", AgentStatus(Feature("am", true, false, 0)), "on", std::nullopt},
      {"am configured", AgentStatus(Feature("am", false, true, 0)), "on", std::nullopt},
      {"am off", AgentStatus(Feature("am", false, false, 9)), "off", std::nullopt},
      {"fw with rules", AgentStatus(Feature("fw", false, true, 1)), std::nullopt, "on"},
      {"fw without rules", AgentStatus(Feature("fw", true, true, 0)), std::nullopt, "off"},
      {"fw off", AgentStatus(Feature("fw", false, false, 5)), std::nullopt, "off"},
      {"both", AgentStatus(Feature("wrs", true, true, 3) + "," + Feature("fw", true, false, 2) + "," +
                           Feature("am", false, false, 0)),
       "off", "on"},
      {"single notification", R"({"type":"AgentStatus","data":{"features":[)" + Feature("am", true, true, 0) + "]}}",
       "on", std::nullopt},
      {"no am or fw", AgentStatus(Feature("wrs", true, true, 3) + "," + Feature("ips", true, true, 3)), std::nullopt,
       std::nullopt},
      {"other type", R"({"notifications":[{"type":"AntiMalware","data":{"features":[)" + Feature("am", true, true, 0) +
                         "]}}]}",
       std::nullopt, std::nullopt},
      {"not json", "{\"notifications\": [", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The file is removed and the reporter rebuilt for each case, so no entry or marker state
    // carries over.
    fs::remove(FilePath());
    ActionCenterReporter reporter(Settings());
    Update(reporter, c.status, false);
    EXPECT_EQ(State(kAV), c.antiMalware) << c.name;
    EXPECT_EQ(State(kAS), c.antiMalware) << c.name;
    EXPECT_EQ(State(kFW), c.firewall) << c.name;
    if (c.antiMalware) {
      EXPECT_EQ(UpToDate(kAV), 1) << c.name;
      EXPECT_EQ(UpToDate(kAS), 1) << c.name;
    }
  }
}

TEST_F(SecurityCenterTest, OnlyAChangedStatusIsWrittenAgain) {
  ActionCenterReporter reporter(Settings());
  Update(reporter, AmStatus(true), false);
  // Registration, status and substatus; the anti-spyware product has no substatus.
  ASSERT_EQ(Writes(kAV), 3);
  ASSERT_EQ(Writes(kAS), 2);
  EXPECT_EQ(JsonInt(Entry(Document(), kAV), "substatus"), 1);
  Update(reporter, AmStatus(true), false);
  // A first firewall report writes only the firewall entry, leaving the anti-malware counts alone.
  Update(reporter, FwStatus(false), false);
  EXPECT_EQ(Writes(kAV), 3);
  EXPECT_EQ(Writes(kAS), 2);

  Update(reporter, AmStatus(false), false);
  EXPECT_EQ(State(kAV), "off");
  EXPECT_EQ(State(kAS), "off");
  // Turning off adds two writes to the anti-virus entry and one to the anti-spyware entry.
  EXPECT_EQ(Writes(kAV), 5);
  EXPECT_EQ(Writes(kAS), 3);

  Update(reporter, FwStatus(false), false);
  // The first firewall report writes its entry three times, and the later change to on adds two
  // more.
  EXPECT_EQ(Writes(kFW), 3);
  Update(reporter, FwStatus(true), false);
  EXPECT_EQ(State(kFW), "on");
  EXPECT_EQ(Writes(kFW), 5);
}

TEST_F(SecurityCenterTest, TheFourthForcedCallInARowTurnsAntiMalwareOff) {
  ActionCenterReporter reporter(Settings());
  auto forced = [&](int times) {
    for (int i = 0; i < times; ++i) Update(reporter, {}, true);
  };
  Update(reporter, AmStatus(true), false);
  // Three forced calls in a row stay below the limit, so the anti-virus state is still "on".
  forced(3);
  EXPECT_EQ(State(kAV), "on");
  Update(reporter, {}, false);  // restarts the count
  forced(3);
  EXPECT_EQ(State(kAV), "on");
  forced(1);
  EXPECT_EQ(State(kAV), "off");
  EXPECT_EQ(State(kAS), "off");
  // The forced report marks the products up to date.
  EXPECT_EQ(UpToDate(kAV), 1);

  Update(reporter, AmStatus(true), false);
  EXPECT_EQ(State(kAV), "on");
  forced(3);  // the count started again after the forced report
  EXPECT_EQ(State(kAV), "on");
  Update(reporter, AmStatus(true), true);  // a forced call with a status counts too
  EXPECT_EQ(State(kAV), "on");  // off, then the status's own "on"
  EXPECT_EQ(Writes(kAV), 11);  // 3, then 2 for each of: off, on, off, on
  EXPECT_EQ(State(kFW), std::nullopt);
}

TEST_F(SecurityCenterTest, TheStartReportFollowsTheMarkers) {
  const std::string agent = "Software\\Quillon\\Halyard Agent";
  struct Case {
    const char* name;
    bool agentKey, antiMalwareMarker, firewallMarker, notifierUserKey;
    bool antiMalware, firewall;  // reported off
  };
  // In "no marker", the notifier user key is present but ignored, because the agent key exists.
  const Case cases[] = {
      {"both markers", true, true, true, false, true, true},
      {"anti-malware marker", true, true, false, true, true, false},
      {"firewall marker", true, false, true, false, false, true},
      {"no marker", true, false, false, true, false, false},
      {"no agent key, notifier key", false, false, false, true, true, true},
      {"no keys", false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    fs::remove(FilePath());
    // Removing the registry folder clears every key made by the previous case.
    fs::remove_all(root_ + "/registry");
    if (c.agentKey) MakeKey(reg::Root::LocalMachine, agent);
    if (c.antiMalwareMarker) MakeKey(reg::Root::LocalMachine, MarkerKeyPath(SecurityMarker::AntiMalware));
    if (c.firewallMarker) MakeKey(reg::Root::LocalMachine, MarkerKeyPath(SecurityMarker::Firewall));
    if (c.notifierUserKey) MakeKey(reg::Root::CurrentUser, kNotifierUserKey);
    ActionCenterReporter reporter(Settings());
    reporter.ReportAtStart();
    auto expected = [](bool reported) { return reported ? std::optional<std::string>("off") : std::nullopt; };
    EXPECT_EQ(State(kAV), expected(c.antiMalware)) << c.name;
    EXPECT_EQ(State(kAS), expected(c.antiMalware)) << c.name;
    EXPECT_EQ(State(kFW), expected(c.firewall)) << c.name;
    if (c.antiMalware) {
      // The start-up report writes the products as not up to date.
      EXPECT_EQ(UpToDate(kAV), 0) << c.name;
      // The first report of a run is written even when it equals the start values.
      EXPECT_EQ(Writes(kAV), 3) << c.name;
    }
  }
}

TEST_F(SecurityCenterTest, StatusesMakeTheMarkersOnlyUnderTheAgentKey) {
  {
    // Without the agent key, reports of both features leave no marker behind.
    ActionCenterReporter reporter(Settings());
    Update(reporter, AmStatus(true), false);
    Update(reporter, FwStatus(true), false);
  }
  EXPECT_FALSE(KeyExists(MarkerKeyPath(SecurityMarker::AntiMalware)));
  EXPECT_FALSE(KeyExists(MarkerKeyPath(SecurityMarker::Firewall)));

  MakeKey(reg::Root::LocalMachine, "Software\\Quillon\\Halyard Agent");
  ActionCenterReporter reporter(Settings());
  // Each marker is made by the first report of its own feature, so the firewall marker waits for
  // an "fw" status.
  Update(reporter, AmStatus(false), false);
  EXPECT_TRUE(KeyExists(MarkerKeyPath(SecurityMarker::AntiMalware)));
  EXPECT_FALSE(KeyExists(MarkerKeyPath(SecurityMarker::Firewall)));
  Update(reporter, FwStatus(false), false);
  EXPECT_TRUE(KeyExists(MarkerKeyPath(SecurityMarker::Firewall)));
}

TEST_F(SecurityCenterTest, APendingReportIsWrittenAtTheNextCall) {
  // A 50 ms lock wait makes the reports fail quickly while the lock is held.
  ActionCenterReporter reporter(Settings(50ms));
  {
    HeldLock held(Folder() + "/security-center.lock");
    Update(reporter, AmStatus(true), false);
    Update(reporter, FwStatus(true), false);
  }
  // Both reports were pending, so no file exists yet.
  EXPECT_FALSE(fs::exists(FilePath()));
  Update(reporter, AmStatus(true), false);
  EXPECT_EQ(State(kAV), "on");
  EXPECT_EQ(State(kAS), "on");
  // Three writes show the registration itself was retried at the next call, as if it were the
  // first report.
  EXPECT_EQ(Writes(kAV), 3);
  Update(reporter, FwStatus(true), false);
  EXPECT_EQ(State(kFW), "on");
}

TEST_F(SecurityCenterTest, FailuresAreTracedWithTheProductAndTheCode) {
  testing::TraceCapture log;
  // Error and Security Center traces are switched on for this test and switched off before the
  // checks.
  SetTraceMasks({kTraceError, kTraceSecurityCenter});
  ActionCenterSettings settings = Settings();
  // A missing folder makes every file call fail with the same I/O error code.
  settings.folder = root_ + "/no-such-folder";
  ActionCenterReporter reporter(settings);
  std::string traces;
  auto take = [&] {
    for (const std::string& line : log.Take()) traces += line + "\n";
  };
  Update(reporter, AmStatus(true), false);
  take();  // the system keeps few datagrams unread
  reporter.UnregisterAntiMalware();
  take();
  SetTraceMasks({});
  for (const char* text : {"Failed to Register Product [hr=0x80070002](Display=Halyard Agent 20, ExePath=/opt/hya/hya)",
                           "Failed to Write [AntiVirusProduct] Status [hr=0x80070002]",
                           "Failed to Write [AntiSpywareProduct] Status [hr=0x80070002]",
                           "Failed to Unregister WSC [AntiSpywareProduct] Product [hr=0x80070002]"}) {
    EXPECT_NE(traces.find(text), std::string::npos) << text << "\n" << traces;
  }
}

TEST_F(SecurityCenterTest, TheProgramNamesTheAgentHostAndTheProductFromItsModule) {
  // A module holding string 203, the display-name string ProgramActionCenterSettings reads.
  auto module = ResourceModule::Parse("203=Halyard Agent\n");
  ASSERT_TRUE(module);
  ActionCenterSettings settings = ProgramActionCenterSettings(&*module);
  EXPECT_EQ(settings.identity.display_name, "Halyard Agent 20");
  EXPECT_EQ(fs::path(settings.identity.path).filename(), "hya");
  // The agent host is expected beside this test's own executable, as read from /proc/self/exe.
  EXPECT_EQ(fs::path(settings.identity.path).parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
  setenv("HYA_COMMON_APPDATA", Folder().c_str(), 1);
  // HYA_COMMON_APPDATA overrides the folder; once it is unset, the default /var/lib/hya applies.
  EXPECT_EQ(ProgramActionCenterSettings(nullptr).folder, Folder());
  unsetenv("HYA_COMMON_APPDATA");
  EXPECT_EQ(ProgramActionCenterSettings(nullptr).folder, "/var/lib/hya");
}

// ---- Unregistering: at service stop and `notifier -unregwsc` ----

TEST_F(SecurityCenterTest, UnregisteringRemovesTheAntiMalwareProductsAndKeepsTheFirewall) {
  ActionCenterReporter reporter(Settings());
  Update(reporter, AgentStatus(Feature("am", true, true, 0) + "," + Feature("fw", true, true, 3)), false);
  ASSERT_EQ(State(kAV), "on");
  reporter.UnregisterAntiMalware();
  EXPECT_EQ(State(kAV), std::nullopt);
  EXPECT_EQ(State(kAS), std::nullopt);
  // The firewall entry stays with its state after the anti-malware products are removed.
  EXPECT_EQ(State(kFW), "on");
}

std::string BinDir() {
  const char* bin = std::getenv("HYA_BIN_DIR");
  // HYA_BIN_DIR overrides the build's binary folder, and an empty value counts as unset.
  return bin && *bin ? bin : HYA_BUILD_BIN;
}

TEST_F(SecurityCenterTest, UnregwscBesideAWritingReporterLosesNoEntry) {
  auto env = platform::testing::CurrentEnvironment();
  // The child program gets the same status folder and registry folder as this test, so it edits
  // the same file.
  env["HYA_COMMON_APPDATA"] = Folder();
  env["HYA_REGISTRY_DIR"] = root_ + "/registry";
  env["HYA_SYSLOG_SOCKET"] = root_ + "/no-syslog";
  ActionCenterReporter reporter(Settings());
  Update(reporter, FwStatus(true), false);
  // The firewall entry starts from three writes, the base of the final count.
  ASSERT_EQ(Writes(kFW), 3);

  std::atomic<bool> done{false};
  std::atomic<int> toggles{0};
  std::thread firewall([&] {
    while (!done.load()) {
      // Each round flips the firewall state: the first sends off after the initial on. So every
      // update changes the state and adds two writes.
      Update(reporter, FwStatus(toggles % 2 != 0), false);
      ++toggles;
      std::this_thread::sleep_for(10ms);  // a busy agent, leaving the lock free between its writes
    }
  });
  SecurityCenterFile other(Folder());
  constexpr int kRuns = 4;
  int exits = 0;
  for (int run = 0; run < kRuns; ++run) {
    // The anti-malware products as another writer registers them, for the program to remove.
    if (other.Register(SecurityProduct::AntiVirus, "n", "p") != 0 ||
        other.Register(SecurityProduct::AntiSpyware, "n", "p") != 0) {
      break;
    }
    platform::testing::ChildProcess program({BinDir() + "/notifier", "-unregwsc"}, env);
    if (program.Finish(20s) == 0) ++exits;
    // A run that leaves either entry behind ends the loop early, and the checks below then fail.
    if (State(kAV) || State(kAS)) break;
  }
  done = true;
  firewall.join();
  EXPECT_EQ(exits, kRuns);
  EXPECT_EQ(State(kAV), std::nullopt);
  EXPECT_EQ(State(kAS), std::nullopt);
  EXPECT_GT(toggles.load(), 0);
  // toggles is read after join, so it counts every update made, and a write lost to the child's
  // rewrites would leave the total short.
  EXPECT_EQ(Writes(kFW), 3 + 2 * toggles.load());
}

}  // namespace
}  // namespace hya::notifier
