/*
 * Tests both backends of ServiceManager: the systemd one against a shell script that stands in for
 * systemctl, and the in-memory one directly. The fixture writes that script into a per-process
 * temporary folder, puts the folder first on PATH, points HYA_SYSTEMD_UNIT_DIR at its "units"
 * subfolder and discards log lines. Each test writes "show-UNIT" files to set what a query sees,
 * then calls the manager. It checks the returned status or Windows code, the unit file text, and
 * the systemctl calls the script logged other than `show`.
 */
#include "platform/service_manager.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/log_sink.hpp"

namespace hya::platform::service {
namespace {

namespace fs = std::filesystem;

// A scripted systemctl first on PATH: it appends its arguments to "calls" and
// answers `show ... UNIT` with the file "show-UNIT" (not-found when missing).
class SystemdBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    // Create writes unit files into this folder, so it must exist before any test runs.
    fs::create_directories(dir_ / "units");
    // The script logs every call to "calls". `for u; do :; done` leaves u holding the last
    // argument, which is the unit. A file named "fail-WORD" makes any call whose first word is
    // WORD exit 1, after it has been logged.
    std::ofstream(dir_ / "systemctl") << "#!/bin/sh\n"
                                         "d='"
                                      << dir_.string()
                                      << "'\n"
                                         "echo \"$*\" >> \"$d/calls\"\n"
                                         "if [ \"$1\" = show ]; then\n"
                                         "  for u; do :; done\n"
                                         "  if [ -f \"$d/show-$u\" ]; then cat \"$d/show-$u\"; else\n"
                                         "    printf 'LoadState=not-found\\nActiveState=inactive\\nStatusText=\\n'; fi\n"
                                         "fi\n"
                                         "[ -f \"$d/fail-$1\" ] && exit 1\n"
                                         "exit 0\n";
    // Without the execute bit the PATH lookup would skip the script.
    fs::permissions(dir_ / "systemctl", fs::perms::owner_all);
    // A missing PATH is saved as empty, so TearDown still has a value to restore.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The folder goes first, so the script is found before any real systemctl.
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    setenv("HYA_SYSTEMD_UNIT_DIR", (dir_ / "units").c_str(), 1);
    SetLogSink([](LogLevel, std::string_view) {});
  }
  void TearDown() override {
    // The sink is reset before the folder goes, so no later log line reaches a lambda that belongs
    // to a finished test.
    SetLogSink(nullptr);
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("HYA_SYSTEMD_UNIT_DIR");
    fs::remove_all(dir_);
  }

  // Every answer written here has LoadState=loaded, so the unit exists. ExecMainStatus gives Query
  // the exit code when StatusText holds none.
  void Show(const std::string& unit, const std::string& active, const std::string& status_text, int exit_status = 0) {
    std::ofstream(dir_ / ("show-" + unit)) << "LoadState=loaded\nActiveState=" << active << "\nStatusText=" << status_text
                                           << "\nExecMainStatus=" << exit_status << "\n";
  }
  // The calls other than `show`, one per line.
  std::vector<std::string> Calls() {
    // Before any non-show call, "calls" may not exist; the stream then fails and the result is
    // empty.
    std::ifstream in(dir_ / "calls");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("show ", 0) != 0) out.push_back(line);
    return out;
  }

  // The process id keeps test processes that run at the same time out of each other's folders.
  fs::path dir_ = fs::temp_directory_path() / ("service_manager_test-" + std::to_string(getpid()));
  std::string old_path_;
  // The manager is built before SetUp changes PATH. The test that later empties PATH shows that
  // systemctl is looked up at each call.
  std::unique_ptr<ServiceManager> manager_ = SystemdServiceManager();
};

TEST_F(SystemdBackend, QueryReadsTheStateFromSystemdAndTheRestFromOurStatusText) {
  struct Case {
    std::string active, status_text;
    int exit_status;
    Status want;
  };
  // ActiveState gives the state unless StatusText parses as the service's own report; a parsed
  // STOPPED wins even over "active" or "deactivating". Text that does not parse, such as "serving
  // 3 clients", on an active unit gives Running that accepts stop and shutdown. "failed" with
  // empty text gives Stopped, with exit 9 taken from ExecMainStatus.
  const Case cases[] = {
      {"active", "RUNNING accepts=shutdown exit=0 checkpoint=0 waithint=0", 0, {State::Running, kAcceptShutdown, 0, 0, 0}},
      {"deactivating", "STOP_PENDING accepts=shutdown exit=0 checkpoint=1 waithint=15000", 0,
       {State::StopPending, kAcceptShutdown, 0, 1, 15000}},
      {"activating", "START_PENDING accepts=none exit=0 checkpoint=0 waithint=0", 0, {State::StartPending, 0, 0, 0, 0}},
      {"inactive", "STOPPED accepts=none exit=3 checkpoint=0 waithint=0", 3, {State::Stopped, 0, 3, 0, 0}},
      {"failed", "", 9, {State::Stopped, 0, 9, 0, 0}},
      {"active", "serving 3 clients", 0, {State::Running, kAcceptStop | kAcceptShutdown, 0, 0, 0}},
      {"activating", "", 0, {State::StartPending, 0, 0, 0, 0}},
      {"active", "STOPPED accepts=none exit=4 checkpoint=0 waithint=0", 0, {State::Stopped, 0, 4, 0, 0}},
      {"deactivating", "STOPPED accepts=none exit=0 checkpoint=0 waithint=0", 0, {State::Stopped, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Show("hy_agent.service", c.active, c.status_text, c.exit_status);
    auto s = manager_->Query("hy_agent");
    ASSERT_TRUE(s) << c.active << " " << c.status_text;
    EXPECT_EQ(*s, c.want) << c.active << " " << c.status_text;
  }
  // No show file exists, so the script answers not-found, which becomes 1060.
  auto missing = manager_->Query("hy_none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kErrorServiceDoesNotExist);
}

TEST_F(SystemdBackend, StartAndControlsCheckTheStateBeforeAskingSystemd) {
  Show("stopped.service", "inactive", "");
  Show("hard.service", "active", "RUNNING accepts=shutdown exit=0 checkpoint=0 waithint=0");
  Show("soft.service", "active", "RUNNING accepts=stop,shutdown exit=0 checkpoint=0 waithint=0");
  Show("starting.service", "activating", "START_PENDING accepts=none exit=0 checkpoint=0 waithint=0");
  Show("stopping.service", "deactivating", "STOP_PENDING accepts=stop,shutdown exit=0 checkpoint=1 waithint=15000");
  // Only a stopped service is started; "soft" is running (1056) and "none" is not found (1060).
  EXPECT_EQ(manager_->Start("stopped"), 0u);
  EXPECT_EQ(manager_->Start("soft"), kErrorServiceAlreadyRunning);
  EXPECT_EQ(manager_->Start("none"), kErrorServiceDoesNotExist);

  struct Case {
    std::string name;
    std::uint32_t control, code;  // code 0: success
  };
  // "hard" accepts only shutdown, so a stop is refused with 1052, yet user control 129 passes.
  // Control 3 is neither stop, interrogate nor a user control, so it gets 87. While starting or
  // stopping, every control gets 1061.
  const Case cases[] = {
      {"hard", kControlStop, kErrorInvalidServiceControl},
      {"stopped", kControlStop, kErrorServiceNotActive},
      {"none", kControlStop, kErrorServiceDoesNotExist},
      {"soft", kControlStop, 0},
      {"soft", kControlInterrogate, 0},
      {"hard", 129, 0},
      {"hard", 3, kErrorInvalidParameter},
      {"starting", kControlStop, kErrorServiceCannotAcceptCtrl},
      {"starting", 129, kErrorServiceCannotAcceptCtrl},
      {"stopping", kControlStop, kErrorServiceCannotAcceptCtrl},
      {"stopping", kControlInterrogate, kErrorServiceCannotAcceptCtrl},
  };
  for (const auto& c : cases) {
    auto r = manager_->Control(c.name, c.control);
    EXPECT_EQ(r ? 0u : r.error(), c.code) << c.name << " " << c.control;
  }
  // Just three calls reach systemctl: interrogate and every refused control send nothing. User
  // control 129 becomes a signal to the main process: 129 − 128 = 1, so SIGRTMIN + 1.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"start --no-block stopped.service", "stop --no-block soft.service",
                                               "kill --kill-who=main -s " + std::to_string(SIGRTMIN + 1) + " hard.service"}));
}

TEST_F(SystemdBackend, CreateWritesANotifyUnitWithTheProgramQuotedAndDeleteRemovesIt) {
  // The display name holds a '%' and a newline that tries to add a directive.
  ServiceConfig config{"hy_agent", "Halyard 100% agent\nExecStartPre=/bin/false", "/opt/Quillon/Agent/bin/hya",
                       {"-b", "-w", "/var/lib/my work", "-d", "x=\"$HOME\\%n\""}, true};
  EXPECT_EQ(manager_->Create(config), 0u);
  std::ifstream in(dir_ / "units" / "hy_agent.service");
  std::stringstream text;
  text << in.rdbuf();
  // The newline becomes a space, so "ExecStartPre=" stays inside Description. '%' is doubled and
  // '$' is doubled. The program is always quoted; an argument is quoted only when needed. For
  // example, x="$HOME\%n" becomes "x=\"$$HOME\\%%n\"". auto_start adds `enable` after
  // `daemon-reload`.
  EXPECT_EQ(text.str(),
            "[Unit]\nDescription=Halyard 100%% agent ExecStartPre=/bin/false\n\n[Service]\nType=notify\nNotifyAccess=main\n"
            "ExecStart=\"/opt/Quillon/Agent/bin/hya\" -b -w \"/var/lib/my work\" -d "
            "\"x=\\\"$$HOME\\\\%%n\\\"\"\nKillMode=mixed\n\n[Install]\nWantedBy=multi-user.target\n");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"daemon-reload", "enable hy_agent.service"}));

  // The unit file now exists, so a second Create gives 1073.
  EXPECT_EQ(manager_->Create(config), kErrorServiceExists);
  // A name with '/' cannot be a unit name (123); a relative program path gives 87.
  EXPECT_EQ(manager_->Create({"../../tmp/x", "", "/bin/true", {}, false}), kErrorInvalidName);
  EXPECT_EQ(manager_->Create({"rel", "", "bin/true", {}, false}), kErrorInvalidParameter);

  EXPECT_EQ(manager_->Delete("hy_agent"), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "units" / "hy_agent.service"));
  // Once the file is gone, Delete reports 1060. A successful Delete ends with daemon-reload.
  EXPECT_EQ(manager_->Delete("hy_agent"), kErrorServiceDoesNotExist);
  EXPECT_EQ(Calls().back(), "daemon-reload");
}

TEST_F(SystemdBackend, ArgumentsAreQuotedOnlyWhenSystemdWouldSplitOrUnescapeThem) {
  struct Case {
    std::string arg, word;
  };
  // Words made only of ordinary characters stay bare, including ',' and a ';' inside a word,
  // though '%' and '$' are still doubled. An empty word, a lone ';', a space, a quote or a
  // backslash forces quotes, with '\' and '"' escaped inside them.
  const Case cases[] = {
      {"-service", "-service"},      {"a=b,c", "a=b,c"},       {"100%", "100%%"},     {"$HOME", "$$HOME"},
      {"", "\"\""},                  {";", "\";\""},             {"my work", "\"my work\""}, {"a;b", "a;b"},
      {"it's", "\"it's\""},          {"a\\b", "\"a\\\\b\""},    {"say \"hi\"", "\"say \\\"hi\\\"\""},
  };
  for (const auto& c : cases) {
    // UnitFileText only builds the text, so nothing is written or run here.
    ServiceConfig config{"quoting", "", "/usr/bin/x", {c.arg}, false};
    std::string text = UnitFileText(config);
    EXPECT_NE(text.find("\nExecStart=\"/usr/bin/x\" " + c.word + "\n"), std::string::npos) << c.arg << "\n" << text;
  }
}

TEST_F(SystemdBackend, CreateWritesTheDescriptionKillModeStopTimeoutAndAliases) {
  ServiceConfig config{"hy_svc_notifier", "Halyard Notifier", "/opt/my \"100%\" dir/notifier", {"-service"}, true};
  config.description = "Relays 100% of it.\nExecStartPre=/bin/false";
  config.kill_mode = KillMode::Process;
  config.stop_timeout_s = 30;
  config.aliases = {"hy_notifier"};
  EXPECT_EQ(manager_->Create(config), 0u);
  std::ifstream in(dir_ / "units" / "hy_svc_notifier.service");
  std::stringstream text;
  text << in.rdbuf();
  // The long description goes to X-Description with the same newline and '%' handling.
  // KillMode::Process writes "process", a non-zero stop time-out adds TimeoutStopSec, and each
  // alias gains ".service" under [Install]. The quotes and '%' in the program path are escaped
  // inside its quotes.
  EXPECT_EQ(text.str(),
            "[Unit]\nDescription=Halyard Notifier\nX-Description=Relays 100%% of it. ExecStartPre=/bin/false\n\n"
            "[Service]\nType=notify\nNotifyAccess=main\nExecStart=\"/opt/my \\\"100%%\\\" dir/notifier\" -service\n"
            "KillMode=process\nTimeoutStopSec=30\n\n[Install]\nWantedBy=multi-user.target\nAlias=hy_notifier.service\n");

  // A control character cannot be written into ExecStart; nothing is created then.
  struct Case {
    ServiceConfig config;
    std::uint32_t code;
  };
  // A newline in the program, a tab or DEL (0x7f) in an argument gives 87; an alias that is not a
  // valid unit name gives 123.
  const Case refused[] = {
      {{"a", "", "/opt/new\nline/notifier", {}, true}, kErrorInvalidParameter},
      {{"b", "", "/bin/true", {"tab\there"}, true}, kErrorInvalidParameter},
      {{"c", "", "/bin/true", {"del\x7f"}, true}, kErrorInvalidParameter},
      {{"d", "", "/bin/true", {}, true, "", KillMode::Mixed, 0, {"../x"}}, kErrorInvalidName},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(manager_->Create(c.config), c.code) << c.config.name;
    // A refused Create leaves no unit file behind.
    EXPECT_FALSE(fs::exists(dir_ / "units" / (c.config.name + ".service"))) << c.config.name;
  }
}

TEST_F(SystemdBackend, AFailingSystemctlIsAFailureNotASuccess) {
  Show("stopped.service", "inactive", "");
  // The empty "fail-start" file makes `systemctl start` exit 1, which must come back as
  // kErrorGenFailure rather than success.
  std::ofstream(dir_ / "fail-start");
  EXPECT_EQ(manager_->Start("stopped"), kErrorGenFailure);
  // The units folder holds no systemctl, so the call cannot run and Query fails with
  // kErrorFileNotFound.
  setenv("PATH", (dir_ / "units").c_str(), 1);  // no systemctl at all
  auto r = manager_->Query("stopped");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrorFileNotFound);
}

TEST(MemoryBackend, PlaysTheServiceLifeCycle) {
  MemoryServiceManager m;
  // A new service is Stopped, so a stop is refused with 1062 before Start.
  EXPECT_EQ(m.Create({"hy_agent", "", "/bin/true", {}, true}), 0u);
  EXPECT_EQ(m.Create({"hy_agent", "", "/bin/true", {}, true}), kErrorServiceExists);
  EXPECT_EQ(m.Query("hy_agent")->state, State::Stopped);
  EXPECT_EQ(m.Control("hy_agent", kControlStop).error(), kErrorServiceNotActive);
  EXPECT_EQ(m.Start("hy_agent"), 0u);
  EXPECT_EQ(m.Start("hy_agent"), kErrorServiceAlreadyRunning);
  // With only shutdown accepted, a stop gets 1052 but user control 131 is sent.
  EXPECT_EQ(m.SetStatus("hy_agent", {State::Running, kAcceptShutdown, 0, 0, 0}), 0u);
  EXPECT_EQ(m.Control("hy_agent", kControlStop).error(), kErrorInvalidServiceControl);
  EXPECT_TRUE(m.Control("hy_agent", 131));
  EXPECT_EQ(m.SetStatus("hy_agent", {State::StartPending, 0, 0, 0, 0}), 0u);
  // Every control is refused with 1061 while the service is StartPending.
  EXPECT_EQ(m.Control("hy_agent", 131).error(), kErrorServiceCannotAcceptCtrl);
  EXPECT_EQ(m.SetStatus("hy_agent", {State::Running, kAcceptStop | kAcceptShutdown, 0, 0, 0}), 0u);
  EXPECT_EQ(m.Control("hy_agent", kControlStop)->state, State::Stopped);
  // Calls lists only the Start and Controls that were not refused.
  EXPECT_EQ(m.Calls(), (std::vector<std::string>{"start hy_agent", "control hy_agent 131", "control hy_agent 1"}));
  EXPECT_EQ(m.Delete("hy_agent"), 0u);
  EXPECT_EQ(m.Query("hy_agent").error(), kErrorServiceDoesNotExist);
}

}  // namespace
}  // namespace hya::platform::service
