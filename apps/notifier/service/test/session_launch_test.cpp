#include "apps/notifier/service/session_launch.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "apps/notifier/common/debug_trace.hpp"
#include "apps/notifier/common/test/trace_capture.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace hya::notifier {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// What a probe wrote: its "key=value" lines, and its environment by name
// (with how often each name came).
struct ProbeReport {
  std::map<std::string, std::string> fields;
  std::map<std::string, std::string> env;
  std::map<std::string, int> env_count;
};

ProbeReport ReadReport(const fs::path& path) {
  ProbeReport report;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    auto key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key != "env") {
      report.fields[key] = value;
      continue;
    }
    auto name = value.substr(0, value.find('='));
    report.env.emplace(name, value.substr(name.size() + 1));
    ++report.env_count[name];
  }
  return report;
}

std::optional<std::string> Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

std::string ReadSmall(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A desktop for the test: shells that are `sleep` under names of this test
// process (one of them longer than the kernel keeps), started as the test
// asks, named by HYA_DESKTOP_SHELLS; a folder any user can write a probe
// report into; the probe program where any user may run it. Our environment
// is the service's: the variables it sets are put back at the end, the
// shells killed and reaped, the folder removed.
class FakeDesktop {
 public:
  FakeDesktop() {
    char folder_template[] = "/tmp/nsess-XXXXXX";
    if (!mkdtemp(folder_template)) throw std::runtime_error("mkdtemp");
    folder_ = folder_template;
    chmod(folder_.c_str(), 0755);
    fs::create_directory(reports());
    chmod(reports().c_str(), 01777);
    fs::copy_file(HYA_SESSION_PROBE, probe());
    chmod(probe().c_str(), 0755);
    const auto id = std::to_string(getpid());
    names_ = {"desktop-shell-a-" + id, "fsb" + id, "fsc" + id};
    for (const auto& name : names_) fs::create_symlink("/bin/sleep", folder_ / name);
    // Upper case and blanks around the names, as a setting may have them.
    std::string setting;
    for (const auto& name : names_) {
      std::string upper = name;
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      setting += " " + upper + " ,";
    }
    SetForTest(platform::kDesktopShellsVariable, setting);
    SetForTest("HYA_PROBE_DIR", reports().string());
  }
  ~FakeDesktop() {
    for (pid_t pid : shells_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (const auto& [name, value] : saved_env_)
      value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    fs::remove_all(folder_);
  }
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;

  const std::vector<std::string>& Names() const { return names_; }
  std::string probe() const { return folder_ / "probe"; }
  fs::path reports() const { return folder_ / "reports"; }
  const std::vector<pid_t>& Shells() const { return shells_; }

  // Sets a variable of our environment until the end of the test.
  void SetForTest(const std::string& name, const std::string& value) {
    if (!saved_env_.contains(name)) saved_env_[name] = Getenv(name.c_str());
    setenv(name.c_str(), value.c_str(), 1);
  }

  // Starts shell number index through setpriv with its options, in environment env; waits until it runs.
  pid_t StartShell(std::size_t index, const std::vector<std::string>& setpriv_options,
                   const std::vector<std::string>& env) {
    std::vector<std::string> args{kSetpriv};
    args.insert(args.end(), setpriv_options.begin(), setpriv_options.end());
    args.insert(args.end(), {"--", (folder_ / names_[index]).string(), "60"});
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_texts = env;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, kSetpriv, nullptr, nullptr, argv.data(), envp.data()) != 0) throw std::runtime_error("spawn");
    shells_.push_back(pid);
    // Running once its kernel name is the shell's (at most 15 bytes) and its environment is set up.
    const auto proc = fs::path("/proc") / std::to_string(pid);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ReadSmall(proc / "comm") != names_[index].substr(0, 15) + "\n" || ReadSmall(proc / "environ").empty()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("shell did not start");
      std::this_thread::sleep_for(10ms);
    }
    return pid;
  }

  // The reports once count of them are there (or what there is after a while), by the probe's uid.
  std::map<std::string, ProbeReport> WaitForReports(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto finished = [&] {
      std::vector<fs::path> done;
      for (const auto& entry : fs::directory_iterator(reports()))
        if (entry.path().extension() == ".txt") done.push_back(entry.path());
      return done;
    };
    while (finished().size() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);  // time for any extra one to show
    std::map<std::string, ProbeReport> by_uid;
    for (const auto& path : finished()) {
      auto report = ReadReport(path);
      auto uid = report.fields["uid"];
      if (by_uid.contains(uid)) uid += "+" + path.filename().string();
      by_uid.emplace(uid, std::move(report));
    }
    return by_uid;
  }

 private:
  fs::path folder_;
  std::vector<std::string> names_;
  std::vector<pid_t> shells_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

// The processes whose parent we are, other than the given ones.
std::vector<std::string> OurOtherChildren(const std::vector<pid_t>& known) {
  std::vector<std::string> others;
  auto processes = platform::ProcessSnapshot();
  if (!processes) return {"(no process list)"};
  for (const auto& p : *processes)
    if (p.ppid == getpid() && std::find(known.begin(), known.end(), p.pid) == known.end())
      others.push_back(std::to_string(p.pid) + " " + p.name);
  return others;
}

class SessionLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "starting programs as other users needs root";
    if (!getpwnam("nobody") || !getgrnam("nogroup")) GTEST_SKIP() << "no user nobody or group nogroup";
    if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "no " << kSetpriv;
    SetTraceMasks({0xFFFF, 0xFFFFFFFF});
    desktop_.emplace();
  }
  void TearDown() override {
    desktop_.reset();
    SetTraceMasks({});
  }

  testing::TraceCapture log_;
  std::optional<FakeDesktop> desktop_;
};

TEST_F(SessionLaunchTest, StartsOneProgramInEachSessionAsItsUserWithItsEnvironment) {
  const passwd* nobody = getpwnam("nobody");
  const uid_t nobody_uid = nobody->pw_uid;
  const gid_t nogroup_gid = getgrnam("nogroup")->gr_gid;
  const std::string nobody_home = nobody->pw_dir, nobody_shell = nobody->pw_shell;
  const passwd* root = getpwuid(0);
  const std::string root_home = root->pw_dir, root_shell = root->pw_shell;

  // Our own values of session variables, which no program may get.
  desktop_->SetForTest("XDG_RUNTIME_DIR", "/run/service-only");
  desktop_->SetForTest("DBUS_SESSION_BUS_ADDRESS", "unix:path=/service/bus");
  desktop_->SetForTest("LANG", "xx_SERVICE.UTF-8");
  desktop_->SetForTest("HOME", "/service/home");
  desktop_->SetForTest("PROBE_SERVICE_MARK", "service");
  const auto service_path = Getenv("PATH");

  // Shell a: nobody's, with no supplementary group; shell b: root's, in groups 20 and 30.
  const std::vector<std::string> shell_a_env{"DISPLAY=:71",       "XDG_RUNTIME_DIR=/run/user/fake-a",
                                             "XDG_SESSION_ID=71", "LANG=de_DE.UTF-8",
                                             "PATH=/shell/a/bin", "SHELL_ONLY=a"};
  const std::vector<std::string> shell_b_env{"DISPLAY=:72", "WAYLAND_DISPLAY=wayland-72",
                                             "XDG_RUNTIME_DIR=/run/user/fake-b", "XDG_SESSION_ID=72", "SHELL_ONLY=b"};
  desktop_->StartShell(0, {"--reuid=nobody", "--regid=nogroup", "--clear-groups"}, shell_a_env);
  desktop_->StartShell(1, {"--groups=20,30"}, shell_b_env);

  // A descriptor of ours without close-on-exec, a blocked and an ignored signal: none may reach the programs.
  int leaky = open("/dev/null", O_RDONLY);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  auto old_usr1 = signal(SIGUSR1, SIG_IGN);
  PeerUsers started_for;
  const bool walked = StartProgramOnEachSession(desktop_->probe().c_str(), &started_for);
  signal(SIGUSR1, old_usr1);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  close(leaky);

  EXPECT_TRUE(walked);
  // The users it started programs for, and only they, may use the tray pipe.
  EXPECT_TRUE(started_for.IsAllowed(nobody_uid));
  EXPECT_TRUE(started_for.IsAllowed(0));
  EXPECT_FALSE(started_for.IsAllowed(nobody_uid - 1));
  EXPECT_EQ(OurOtherChildren(desktop_->Shells()), std::vector<std::string>{}) << "a child or zombie left";
  auto reports = desktop_->WaitForReports(2);
  ASSERT_EQ(reports.size(), 2u);

  auto folder_of = [](const std::string& home) { return fs::is_directory(home) ? home : std::string("/"); };
  using Expected = std::map<std::string, std::optional<std::string>>;
  struct Session {
    uid_t uid;
    std::string gid, groups, cwd;
    Expected env;
  } sessions[] = {
      {nobody_uid,
       std::to_string(nogroup_gid),
       "",
       folder_of(nobody_home),
       {{"DISPLAY", ":71"},
        {"XDG_RUNTIME_DIR", "/run/user/fake-a"},
        {"XDG_SESSION_ID", "71"},
        {"LANG", "de_DE.UTF-8"},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"SHELL_ONLY", std::nullopt},
        {"PATH", service_path},
        {"PROBE_SERVICE_MARK", "service"},
        {"HOME", nobody_home},
        {"USER", "nobody"},
        {"LOGNAME", "nobody"},
        {"SHELL", nobody_shell}}},
      {0,
       "0",
       "20,30",
       folder_of(root_home),
       {{"DISPLAY", ":72"},
        {"WAYLAND_DISPLAY", "wayland-72"},
        {"XDG_RUNTIME_DIR", "/run/user/fake-b"},
        {"XDG_SESSION_ID", "72"},
        {"LANG", std::nullopt},
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"SHELL_ONLY", std::nullopt},
        {"PATH", service_path},
        {"PROBE_SERVICE_MARK", "service"},
        {"HOME", root_home},
        {"USER", root->pw_name},
        {"LOGNAME", root->pw_name},
        {"SHELL", root_shell}}},
  };
  for (const auto& s : sessions) {
    const auto uid = std::to_string(s.uid);
    SCOPED_TRACE("uid " + uid);
    ASSERT_TRUE(reports.contains(uid + "," + uid));
    auto& r = reports[uid + "," + uid];
    EXPECT_EQ(r.fields["gid"], s.gid + "," + s.gid);
    EXPECT_EQ(r.fields["groups"], s.groups);
    EXPECT_EQ(r.fields["cwd"], s.cwd);
    EXPECT_EQ(r.fields["argc"], "1");
    EXPECT_EQ(r.fields["sid"], r.fields["pid"]) << "a session of its own";
    EXPECT_NE(r.fields["ppid"], std::to_string(getpid())) << "not our child";
    for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(r.fields[fd], "/dev/null") << fd;
    EXPECT_EQ(r.fields["fds"], "0,1,2");
    EXPECT_EQ(r.fields["blocked"], "0000000000000000");
    EXPECT_EQ(r.fields["ignored"], "0000000000000000");
    for (const auto& [name, value] : s.env) {
      auto found = r.env.find(name);
      EXPECT_EQ(found == r.env.end() ? std::nullopt : std::optional(found->second), value) << name;
    }
    for (const auto& [name, count] : r.env_count) EXPECT_EQ(count, 1) << name << " given more than once";
  }
  for (const auto& text : log_.Take()) EXPECT_EQ(text.find("failed"), std::string::npos) << text;
}

TEST_F(SessionLaunchTest, TracesEachSessionThatFailsAndGoesOnWithTheNext) {
  // Shell a: its real user is nobody but it acts as root, which is no session's identity.
  desktop_->StartShell(0, {"--ruid=nobody"}, {"DISPLAY=:73"});
  desktop_->StartShell(1, {}, {"DISPLAY=:74"});
  struct Case {
    const char* what;
    const char* program;
    bool walked;
    std::size_t reports;
    std::vector<std::string> traces;
  } cases[] = {
      {"a null path", nullptr, false, 0, {}},
      {"a missing program",
       "/nonexistent/probe",
       true,
       0,
       {"OpenProcessToken() failed. (StartProgramOnEachSession)", "StartProgram() failed 2. (StartProgram)",
        "StartProgram() failed. (StartProgramOnEachSession)"}},
      {"the probe", nullptr, true, 1, {"OpenProcessToken() failed. (StartProgramOnEachSession)"}},
  };
  const auto probe = desktop_->probe();
  cases[2].program = probe.c_str();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(StartProgramOnEachSession(c.program), c.walked);
    EXPECT_EQ(log_.Take(), c.traces);
    auto reports = desktop_->WaitForReports(c.reports);
    EXPECT_EQ(reports.size(), c.reports);
    if (c.reports == 1) {
      EXPECT_EQ(reports.begin()->second.env["DISPLAY"], ":74");
    }
  }
  EXPECT_EQ(OurOtherChildren(desktop_->Shells()), std::vector<std::string>{}) << "a child or zombie left";
}

}  // namespace
}  // namespace hya::notifier
