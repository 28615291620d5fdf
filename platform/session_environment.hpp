// The environment of a program started in a desktop session as that session's
// user: what the service has, with the user's account and the session's own
// variables in place of the service's.
//
// The session variables (kSessionVariables: the display, the runtime folder,
// the session's id and bus, the language) come from the session's shell only:
// one the shell lacks is left out rather than inherited from the service, as
// the service's value (its XDG_RUNTIME_DIR, its bus, its locale) belongs to
// another user. HOME, USER, LOGNAME and SHELL come from the user's password
// file entry; without an entry they are left out, for the service's are
// root's. Everything else is the service's, in the service's order.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hya::platform {

inline constexpr std::array<std::string_view, 9> kSessionVariables = {
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "XDG_SESSION_ID", "DBUS_SESSION_BUS_ADDRESS",
    "LANG",    "LC_ALL",          "LC_MESSAGES"};

// The password file fields a session program is given.
struct AccountFields {
  std::string name;   // USER and LOGNAME
  std::string home;   // HOME
  std::string shell;  // SHELL; "/bin/sh" when the entry names none
};

// The session variables of an environment ("NAME=value" entries), in its
// order; of a name given twice the first counts, as getenv sees it.
std::vector<std::string> SessionVariables(const std::vector<std::string>& environment);

// The environment of the program: service_environment without the session
// variables and the account's four, then the account's fields (when there is
// an account), then the session variables of shell_environment.
std::vector<std::string> ComposeSessionEnvironment(const std::vector<std::string>& service_environment,
                                                   const std::optional<AccountFields>& account,
                                                   const std::vector<std::string>& shell_environment);

}  // namespace hya::platform
