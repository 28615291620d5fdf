/*
 * Runs a program through /bin/sh in a throwaway folder that the environment names as home,
 * runtime, pipe and registry folder, with a recording systemctl first on PATH. The test process
 * becomes a child subreaper, so processes the program orphans are re-parented here. Comparing the
 * /proc child lists taken before and after the run finds them, and they are killed and reaped. The
 * folder's contents are then listed into the result and deleted, leaving the folder ready for the
 * next Run.
 */
#include "platform/testing/quiet_run.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/testing/child_process.hpp"

namespace hya::platform::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The processes whose parent is this one, ended but unreaped ones included.
std::set<pid_t> OurChildren() {
  std::set<pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name in parentheses may itself hold spaces or ')', so the state and parent pid
    // are read after the last ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
      children.insert(static_cast<pid_t>(std::stoi(name)));
  }
  return children;
}

}  // namespace

QuietFolder::QuietFolder() {
  char tmpl[] = "/tmp/quiet-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  root_ = tmpl;
  dir_ = root_ / "home";
  tools_ = root_ / "tools";
  fs::create_directories(dir_);
  fs::create_directories(tools_);
  // Each call of this systemctl appends its arguments as one line to systemctl.calls in the run
  // folder, so any call shows up among the files left.
  std::ofstream(tools_ / "systemctl") << "#!/bin/sh\necho \"$@\" >> '" << (dir_ / "systemctl.calls").string() << "'\n";
  fs::permissions(tools_ / "systemctl", fs::perms::owner_all);
}

QuietFolder::~QuietFolder() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

QuietRun QuietFolder::Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) const {
  // Processes the program leaves behind become ours, not init's.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::set<pid_t> before = OurChildren();

  auto full = CurrentEnvironment();
  for (const char* name : {"INVOCATION_ID", "NOTIFY_SOCKET", "DISPLAY", "WAYLAND_DISPLAY"}) full.erase(name);
  const std::string d = dir_.string();
  full["HOME"] = d;
  full["TMPDIR"] = d;
  full["XDG_RUNTIME_DIR"] = d;
  full["XDG_CONFIG_HOME"] = d + "/.config";
  full["HYA_PIPE_DIR"] = d + "/pipes";
  full["HYA_REGISTRY_DIR"] = d + "/registry";
  full["HYA_ETC_DIR"] = d + "/etc";
  full["HYA_SYSLOG_SOCKET"] = d + "/no-syslog";
  full["PATH"] = tools_.string() + ":" + full["PATH"];
  // The caller's entries are applied last, so they override the folder's settings too.
  for (const auto& [k, v] : env) full[k] = v;

  // The shell changes into the folder and becomes the program.
  std::vector<std::string> shell = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", d};
  shell.insert(shell.end(), argv.begin(), argv.end());
  QuietRun run;
  {
    ChildProcess child(shell, full);
    run.status = child.Finish(10s);
    if (child.timed_out()) run.status = -1;
    run.out = child.OutText();
    run.err = child.ErrText();
  }

  for (pid_t pid : OurChildren()) {
    // Children that existed before this run belong to the test, not to the program.
    if (before.count(pid)) continue;
    ++run.processes_left;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir_, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    run.left.push_back(fs::relative(it->path(), dir_).string());
  for (const auto& entry : fs::directory_iterator(dir_, ec)) fs::remove_all(entry.path(), ec);
  return run;
}

}  // namespace hya::platform::testing
