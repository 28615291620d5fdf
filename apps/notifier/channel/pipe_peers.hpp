// Who may use the notifier's pipes, by the user id of the peer's process
// (SO_PEERCRED of the connection).
//
// The agent pipe takes the agent's user only: root, the user the service runs
// as, and the user named by $HYA_NOTIFIER_AGENT_USER (a user name or a
// numeric id; unset, empty or unknown adds nobody). The tray pipe takes the
// service's own user, the users the service started tray programs for, and a
// user who has a graphical login session now (logind's record of it, which
// no user can forge: a file in /run/systemd/sessions, $HYA_LOGIN_SESSIONS_DIR
// in tests, with that "UID=", "CLASS=user" and a "TYPE=" of x11, wayland or
// mir), so that a tray started at a later login is served too.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <set>

namespace hya::notifier {

inline constexpr const char* kAgentUserVariable = "HYA_NOTIFIER_AGENT_USER";
inline constexpr const char* kLoginSessionsVariable = "HYA_LOGIN_SESSIONS_DIR";

// A set of user ids that grows while the service runs, and a test asked for
// users outside it; safe from any thread.
class PeerUsers {
 public:
  explicit PeerUsers(std::set<uid_t> users = {}, std::function<bool(uid_t)> also = {})
      : users_(std::move(users)), also_(std::move(also)) {}
  void Allow(uid_t uid);
  bool IsAllowed(uid_t uid) const;

 private:
  mutable std::mutex mutex_;
  std::set<uid_t> users_;
  std::function<bool(uid_t)> also_;
};

// True when uid has a graphical login session now (above).
bool HasGraphicalLogin(uid_t uid);

// The user of a user name or a numeric id; nothing for "" or an unknown name.
std::optional<uid_t> UserIdOf(const char* user);

// The users of the agent pipe (above).
std::set<uid_t> AgentPipeUsers();

// The user of the process at the other end of a connected socket.
std::optional<uid_t> PeerUserOf(int fd);

}  // namespace hya::notifier
