/*
 * Checks the session code against tables and live processes. ComposeSessionEnvironment and
 * shell-name matching are tested case by case from literal inputs. ReadDesktopSession reads a
 * sleep child started with a chosen environment. StartProcessAsSessionUser runs with this
 * process's own session; its expected errors depend on whether the test runs as root, and it must
 * leave no child behind.
 */
#include "platform/sessions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/process.hpp"
#include "platform/session_environment.hpp"
#include "platform/session_spawn.hpp"
#include "platform/spawn.hpp"

namespace hya::platform {
namespace {

using Env = std::vector<std::string>;

TEST(ComposeSessionEnvironment, TakesTheSessionVariablesFromTheShellOnlyAndTheAccountFromItsEntry) {
  const AccountFields alice{"alice", "/home/alice", "/bin/zsh"};
  // Names close to listed ones, such as LANGUAGE and DISPLAYS, must pass through, because matching
  // is on the whole name.
  const Env service{"PATH=/usr/sbin:/usr/bin",
                    "HOME=/root",
                    "XDG_RUNTIME_DIR=/run/user/0",
                    "LANG=C.UTF-8",
                    "LANGUAGE=en",
                    "DISPLAYS=2",
                    "USER=root",
                    "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/dbus/root",
                    "LOGNAME=root",
                    "SHELL=/bin/bash",
                    "INVOCATION_ID=abc"};
  // The expected environment is the service's kept entries in their order, then the account's
  // four, then the shell's session variables in the shell's order.
  struct Case {
    const char* what;
    std::optional<AccountFields> account;
    Env shell;
    Env expected;
  } cases[] = {
      {"the shell's session variables replace ours; its other variables are not taken",
       alice,
       {"PATH=/home/alice/bin", "DISPLAY=:1", "LD_PRELOAD=/tmp/x.so", "XDG_RUNTIME_DIR=/run/user/1000",
        "HOME=/elsewhere", "LANG=de_DE.UTF-8", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
        "WAYLAND_DISPLAY=wayland-0", "XAUTHORITY=/run/user/1000/xauth", "XDG_SESSION_ID=3", "LC_ALL=de_DE.UTF-8",
        "LC_MESSAGES=C"},
       {"PATH=/usr/sbin:/usr/bin", "LANGUAGE=en", "DISPLAYS=2", "INVOCATION_ID=abc", "HOME=/home/alice", "USER=alice",
        "LOGNAME=alice", "SHELL=/bin/zsh", "DISPLAY=:1", "XDG_RUNTIME_DIR=/run/user/1000", "LANG=de_DE.UTF-8",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "WAYLAND_DISPLAY=wayland-0",
        "XAUTHORITY=/run/user/1000/xauth", "XDG_SESSION_ID=3", "LC_ALL=de_DE.UTF-8", "LC_MESSAGES=C"}},
      {"a session variable the shell lacks is left out, not ours",
       alice,
       {"DISPLAY=:2"},
       {"PATH=/usr/sbin:/usr/bin", "LANGUAGE=en", "DISPLAYS=2", "INVOCATION_ID=abc", "HOME=/home/alice", "USER=alice",
        "LOGNAME=alice", "SHELL=/bin/zsh", "DISPLAY=:2"}},
      {"without an account entry root's home and names are left out",
       std::nullopt,
       {"DISPLAY=:3", "XDG_SESSION_ID=9"},
       {"PATH=/usr/sbin:/usr/bin", "LANGUAGE=en", "DISPLAYS=2", "INVOCATION_ID=abc", "DISPLAY=:3", "XDG_SESSION_ID=9"}},
      {"an entry without a shell gets /bin/sh; a name given twice counts once, empty values stay, a bare name is no "
       "variable",
       AccountFields{"bob", "/home/bob", ""},
       {"DISPLAY=", "DISPLAY=:9", "LANG", "XDG_SESSION_ID=4", "XDG_SESSION_ID=5"},
       {"PATH=/usr/sbin:/usr/bin", "LANGUAGE=en", "DISPLAYS=2", "INVOCATION_ID=abc", "HOME=/home/bob", "USER=bob",
        "LOGNAME=bob", "SHELL=/bin/sh", "DISPLAY=", "XDG_SESSION_ID=4"}},
  };
  // In the first case the shell's PATH, LD_PRELOAD and HOME are dropped. The service's HOME, USER,
  // LOGNAME, SHELL, XDG_RUNTIME_DIR, LANG and bus give way to alice's values and the shell's.
  for (const auto& c : cases) EXPECT_EQ(ComposeSessionEnvironment(service, c.account, c.shell), c.expected) << c.what;
}

TEST(DesktopShellNames, MatchTheKernelNameWithoutRegardToCaseAndCompleteACutName) {
  // setting is passed to DesktopShellNames as $HYA_DESKTOP_SHELLS would be, with nullptr standing
  // for unset.
  struct Case {
    const char* setting;
    const char* comm;
    const char* argv0;
    bool shell;
  } cases[] = {
      // The default list, when unset or naming nothing.
      {nullptr, "gnome-shell", "", true},
      {nullptr, "PlasmaShell", "", true},
      {nullptr, "xfce4-session", "/usr/bin/xfce4-session", true},
      {nullptr, "bash", "/usr/bin/gnome-shell", false},
      {nullptr, "explorer.exe", "", false},
      {" , ,", "cinnamon", "", true},
      {"", "budgie-panel", "", true},
      // A list of our own replaces the default one.
      {" FakeShell-A ,fakeshell-b,, ", "fakeshell-a", "", true},
      {" FakeShell-A ,fakeshell-b,, ", "FAKESHELL-B", "", true},
      {" FakeShell-A ,fakeshell-b,, ", "fakeshell", "", false},
      {" FakeShell-A ,fakeshell-b,, ", "fakeshell-a-2", "", false},
      {" FakeShell-A ,fakeshell-b,, ", "gnome-shell", "", false},
      // A name of 15 bytes may have been cut: argv[0]'s base name completes it when it begins with it.
      {nullptr, "startplasma-way", "/usr/bin/startplasma-wayland", true},
      {nullptr, "startplasma-way", "startplasma-wayland", true},
      {nullptr, "startplasma-way", "", false},
      {nullptr, "startplasma-way", "/usr/bin/other-program", false},
      {nullptr, "startplasma-x11", "/usr/bin/startplasma-x11", true},
      {"a-very-long-shell-name", "a-very-long-she", "/opt/A-Very-Long-Shell-Name", true},
      {"a-very-long-shell-name", "a-very-long", "/opt/a-very-long-shell-name",
       false},  // argv[0] only completes a cut name
  };
  // "a-very-long-she" is 15 bytes, and the lower-cased base name of "/opt/A-Very-Long-Shell-Name"
  // begins with it, so it matches. "a-very-long" is 11 bytes and is never completed.
  for (const auto& c : cases)
    EXPECT_EQ(IsDesktopShellName(c.comm, c.argv0, DesktopShellNames(c.setting)), c.shell)
        << (c.setting ? c.setting : "(unset)") << " / " << c.comm << " / " << c.argv0;
}

TEST(ReadDesktopSession, GivesTheIdentityAndOnlyTheSessionVariablesOfTheProcess) {
  // DISPLAY appears twice to check that the first value is kept; SECRET and PATH are not session
  // variables and must be dropped.
  auto child = Spawn("/bin/sleep", {"30"}, "",
                     {"PATH=/bin", "DISPLAY=:5", "SECRET=1", "XDG_RUNTIME_DIR=/run/user/5", "LANG=C", "DISPLAY=:6"});
  ASSERT_TRUE(child) << child.error().Text();
  // Spawn returns while the exec is setting up the new program; its environment comes a moment later.
  auto session = ReadDesktopSession(child->pid);
  // Up to 500 tries 10 ms apart, about five seconds, while the read succeeds but the environment
  // is still empty.
  for (int tries = 0; tries < 500 && session && session->environment.empty(); ++tries) {
    usleep(10000);
    session = ReadDesktopSession(child->pid);
  }
  // The child is killed and reaped before the session is checked, so a failed expectation leaves
  // no sleep running.
  kill(child->pid, SIGKILL);
  ASSERT_TRUE(Wait(child->pid));
  for (int fd : {child->in, child->out, child->err}) close(fd);

  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->pid, child->pid);
  EXPECT_EQ(session->uid, getuid());
  EXPECT_EQ(session->gid, getgid());
  // getgroups with a size of 0 returns only the count, which sizes the vector before the second
  // call fills it.
  std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
  getgroups(static_cast<int>(groups.size()), groups.data());
  EXPECT_EQ(session->groups, groups);
  EXPECT_EQ(session->environment, (Env{"DISPLAY=:5", "XDG_RUNTIME_DIR=/run/user/5", "LANG=C"}));

  // Now that it has ended there is no such process.
  auto gone = ReadDesktopSession(child->pid);
  // Once the child is reaped, /proc has no folder for its pid.
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), kErrorInvalidParameter);
}

TEST(StartProcessAsSessionUser, StartsOrSaysWhyNotAndLeavesNoChild) {
  char folder_template[] = "/tmp/nsess-XXXXXX";
  ASSERT_NE(mkdtemp(folder_template), nullptr);
  const std::filesystem::path folder = folder_template;
  // A script with no execute bit, which execve refuses with access denied even as root.
  std::ofstream(folder / "not-executable") << "#!/bin/sh\n";
  chmod((folder / "not-executable").c_str(), 0644);
  // The test's own process serves as the session, so the program runs with the test's uid, gid and
  // groups.
  auto session = ReadDesktopSession(getpid());
  ASSERT_TRUE(session) << session.error();

  // Without root even our own identity may not be taken.
  const bool root = geteuid() == 0;
  struct Case {
    std::string program;
    std::optional<std::uint32_t> as_root, as_other;  // nothing: it starts
  } cases[] = {
      {"/bin/true", std::nullopt, kErrorAccessDenied},
      {"bin/true", kErrorInvalidParameter, kErrorInvalidParameter},  // not absolute
      {(folder / "missing").string(), kErrorFileNotFound, kErrorAccessDenied},
      {(folder / "not-executable").string(), kErrorAccessDenied, kErrorAccessDenied},
      {folder.string(), kErrorAccessDenied, kErrorAccessDenied},
  };
  for (const auto& c : cases) {
    auto started = StartProcessAsSessionUser(*session, c.program);
    const auto expected = root ? c.as_root : c.as_other;
    // A started program maps to nullopt, matching the cases that expect it to start; a failure
    // maps to its code.
    EXPECT_EQ(started ? std::nullopt : std::optional(started.error()), expected) << c.program;
    if (started) {
      EXPECT_GT(*started, 0);
      EXPECT_NE(*started, getpid());
    }
  }
  std::filesystem::remove_all(folder);

  // The middle child was reaped and the program outlives it under another parent, so no process
  // may list this one as its parent.
  auto processes = ProcessSnapshot();
  ASSERT_TRUE(processes);
  for (const auto& p : *processes) EXPECT_NE(p.ppid, getpid()) << "a child left: " << p.pid << " " << p.name;
}

}  // namespace
}  // namespace hya::platform
