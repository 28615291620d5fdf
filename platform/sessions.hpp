// Desktop sessions: the processes of the desktop shells (programs that run for
// as long as a user is logged on to a desktop) and what a program started in
// such a session takes from its shell: the user, the groups and the session
// variables (session_environment.hpp). One shell process is one session.
//
// A process is a desktop shell when its short name, without regard to case,
// is one of the names of $HYA_DESKTOP_SHELLS (a comma list; blanks around a
// name are ignored) or, when that is unset or names nothing, of
// kDefaultDesktopShells. The short name is the kernel's name of the process
// (/proc/<pid>/comm): the name the program was started under, so a symlink
// counts by its own name and a script by the script's, never by the target of
// /proc/<pid>/exe (the symlink's target, the script's interpreter). The kernel
// keeps 15 bytes of that name, so a name of 15 bytes is completed by the base
// name of the process's argv[0] when that begins with it.
#pragma once

#include <sys/types.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows_code.hpp"

namespace hya::platform {

inline constexpr const char* kDesktopShellsVariable = "HYA_DESKTOP_SHELLS";

// The shells of GNOME, KDE Plasma (its shell, and the session starters of X11
// and Wayland), Xfce, MATE, Cinnamon, LXDE, LXQt and Budgie.
inline constexpr std::array<std::string_view, 12> kDefaultDesktopShells = {
    "gnome-shell",  "plasmashell", "startplasma-x11", "startplasma-wayland", "xfce4-session", "xfce4-panel",
    "mate-session", "mate-panel",  "cinnamon",        "lxsession",           "lxqt-session",  "budgie-panel"};

// The names of a setting's value (nullptr when unset), in lower case.
std::vector<std::string> DesktopShellNames(const char* setting);
// The names of $HYA_DESKTOP_SHELLS.
std::vector<std::string> ConfiguredDesktopShellNames();

// True when a process of kernel name comm and first argument argv0 ("" when
// unknown) is one of the shells.
bool IsDesktopShellName(std::string_view comm, std::string_view argv0, const std::vector<std::string>& shells);
// The same for process pid of kernel name comm, reading its argv[0] when comm may be cut short.
bool IsDesktopShellProcess(pid_t pid, std::string_view comm, const std::vector<std::string>& shells);

struct DesktopSession {
  pid_t pid = 0;  // the shell process
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;             // supplementary groups
  std::vector<std::string> environment;  // the session variables of the shell, "NAME=value"
};

// The session of shell process pid, from /proc/<pid>/status and environ.
// Invalid parameter (87) when there is no such process, access denied (5)
// when it may not be read or its real, effective and saved ids differ (a
// process changing its identity is no session), invalid data (13) when its
// status cannot be parsed.
WinResult<DesktopSession> ReadDesktopSession(pid_t pid);

}  // namespace hya::platform
