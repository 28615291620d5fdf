// The service starts a tray program in every desktop session, as the
// session's user and with the session's display environment, and relays to each.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <set>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "apps/notifier/test/notifier_fixture.hpp"

namespace hya::notifier::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the NUL-separated entries of /proc/<pid>/environ and splits each at its first '=', so a
// value that holds '=' stays whole. An entry without '=' is skipped. A file that cannot be read,
// because the process is gone or not readable, gives an empty map, and the lookups at 329 to 331
// then see empty strings.
std::map<std::string, std::string> EnvironmentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::map<std::string, std::string> env;
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// Returns the text after "Field:" exactly as the kernel writes it, leading whitespace included, or
// an empty string when no line starts with that name.
std::string StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return line.substr(field.size() + 1);
  return {};
}

class NotifierSessions : public NotifierFixture {};

TEST_F(NotifierSessions, EachDesktopSessionGetsATrayOfItsUser) {
  if (geteuid() != 0) GTEST_SKIP() << "starting programs as other users needs root";
  passwd* nobody = getpwnam("nobody");
  if (!nobody || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs the user nobody and setpriv";

  // Other users must reach the programs' folders and write their view logs.
  fs::permissions(Root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  // The folder is opened to every user so that the tray started as nobody can create and write its
  // own view log there.
  fs::permissions(Root() + "/views", fs::perms::all);
  // Starting sleep through a link gives each shell process a command name of its own, and
  // HYA_DESKTOP_SHELLS at 300 lists those names. "nfsh", at most five digits and a letter make at
  // most 10 characters, inside the 15 that a command name keeps.
  std::string tag = std::to_string(getpid() % 100000);
  std::string shell_a = "nfsh" + tag + "a", shell_b = "nfsh" + tag + "b";
  for (const auto& name : {shell_a, shell_b}) fs::create_symlink("/usr/bin/sleep", Root() + "/" + name);
  std::string runtime_a = Root() + "/rt-a", runtime_b = Root() + "/rt-b";
  fs::create_directories(runtime_a);
  fs::create_directories(runtime_b);
  // The runtime folders are owner-only, and the second one is given to nobody, as a per-user
  // runtime folder would be.
  fs::permissions(runtime_a, fs::perms::owner_all);
  fs::permissions(runtime_b, fs::perms::owner_all);
  ASSERT_EQ(chown(runtime_b.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

  // Each fake session carries its own DISPLAY, runtime folder and session id. The checks at 326
  // expect each tray to carry the same values as the shell of its session.
  auto env_a = Environment();
  env_a["DISPLAY"] = ":71";
  env_a["XDG_RUNTIME_DIR"] = runtime_a;
  env_a["XDG_SESSION_ID"] = "a";
  auto env_b = Environment();
  env_b["DISPLAY"] = ":72";
  env_b["XDG_RUNTIME_DIR"] = runtime_b;
  env_b["XDG_SESSION_ID"] = "b";
  ChildProcess shell_root({Root() + "/" + shell_a, "300"}, env_a);
  // setpriv switches both uid and gid to nobody and drops the supplementary groups before it
  // executes the shell, so session b belongs wholly to nobody.
  ChildProcess shell_nobody({"setpriv", "--reuid=nobody", "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups",
                             Root() + "/" + shell_b, "300"},
                            env_b);
  // Until setpriv has executed the shell, that process still bears setpriv's name, so the service
  // is started only after this pause.
  std::this_thread::sleep_for(200ms);  // both have become their shells

  auto env = Environment();
  env["HYA_DESKTOP_SHELLS"] = shell_a + ", " + shell_b;
  Program service = StartNotifier({"-dbgsvc"}, env);
  ASSERT_TRUE(service.WaitForTrace("service agent thread running")) << service.Log();

  // The trays announce themselves in their view logs.
  std::map<std::string, pid_t> trays;  // session -> pid
  // Polls every 50 ms for up to 20 s. Files are named "tray-<pid>", and the pid is read after
  // those five characters. A tray counts only once it has both a start and a connected event, and
  // it is keyed by the session its start event names.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (trays.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : fs::directory_iterator(Root() + "/views")) {
      std::string name = entry.path().filename();
      if (!name.starts_with("tray-")) continue;
      pid_t pid = std::stoi(name.substr(5));
      auto connected = Events(pid, "connected");
      auto start = Events(pid, "start");
      if (!start.empty() && !connected.empty()) trays[JsonString(start[0].get(), "session")] = pid;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(trays.size(), 2u) << service.Log();
  ASSERT_TRUE(trays.count("a") && trays.count("b"));

  // Session a runs as root, uid 0. Session b runs as nobody, with the display and runtime folder
  // its shell was given.
  struct Want {
    pid_t pid;
    uid_t uid;
    std::string display, runtime;
  } wants[] = {{trays["a"], 0, ":71", runtime_a}, {trays["b"], nobody->pw_uid, ":72", runtime_b}};
  for (const auto& w : wants) {
    EXPECT_EQ(JsonInt(Events(w.pid, "start")[0].get(), "uid"), static_cast<std::int64_t>(w.uid));
    auto tray_env = EnvironmentOf(w.pid);
    EXPECT_EQ(tray_env["DISPLAY"], w.display);
    EXPECT_EQ(tray_env["XDG_RUNTIME_DIR"], w.runtime);
    // HYA_PIPE_DIR is set only in the service's environment and not in the shells', so its
    // presence shows that the tray took it from the service.
    EXPECT_EQ(tray_env["HYA_PIPE_DIR"], PipeDir());  // the service's own environment
    EXPECT_NE(StatusField(w.pid, "PPid"), " " + std::to_string(service.pid()));  // not the service's child
  }

  // One agent message must reach both trays, each running in a different session and as a
  // different user.
  ASSERT_TRUE(SendAsAgent({WebEvent("http://to-every-session/")}));
  for (const auto& w : wants) EXPECT_TRUE(WaitForUrl(w.pid, "http://to-every-session/")) << w.pid;

  kill(service.pid(), SIGTERM);
  EXPECT_EQ(service.process->Finish(20s), 0);
  // The trays are not children of the test, so kill(pid, 0) keeps succeeding while one is a
  // zombie. The loop therefore also stops on a 'Z' state, and it waits at most 200 × 20 ms = 4 s
  // for each tray.
  for (const auto& w : wants) {
    kill(w.pid, SIGTERM);
    for (int i = 0; i < 200 && kill(w.pid, 0) == 0 && StatusField(w.pid, "State").find('Z') == std::string::npos; ++i)
      std::this_thread::sleep_for(20ms);
  }
}

}  // namespace
}  // namespace hya::notifier::testing
