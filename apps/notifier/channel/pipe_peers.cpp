/*
 * Decides which local users may use the notifier's pipes, by the user id of the peer process.
 * PeerUsers keeps a mutex-guarded set that Allow grows and IsAllowed checks, then falls back to an
 * optional predicate such as HasGraphicalLogin, which scans logind session files. AgentPipeUsers
 * builds the agent pipe's fixed set, and PeerUserOf reads the user id the kernel recorded for a
 * connected socket.
 */
#include "apps/notifier/channel/pipe_peers.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace hya::notifier {

void PeerUsers::Allow(uid_t uid) {
  std::lock_guard lock(mutex_);
  users_.insert(uid);
}

bool PeerUsers::IsAllowed(uid_t uid) const {
  {
    std::lock_guard lock(mutex_);
    if (users_.count(uid) != 0) return true;
  }
  // The predicate runs after the lock is released, so a slow one such as a directory scan does not
  // hold up Allow; an empty predicate answers no.
  return also_ && also_(uid);
}

bool HasGraphicalLogin(uid_t uid) {
  const char* configured = std::getenv(kLoginSessionsVariable);
  std::error_code ec;
  // The error_code overload turns a missing or unreadable directory into false instead of an
  // exception.
  std::filesystem::directory_iterator sessions(configured && *configured ? configured : "/run/systemd/sessions", ec);
  if (ec) return false;
  const std::string wanted_uid = "UID=" + std::to_string(uid);
  for (const auto& entry : sessions) {
    if (!entry.is_regular_file(ec)) continue;
    std::ifstream in(entry.path());
    bool user = false, ours = false, graphical = false;
    for (std::string line; std::getline(in, line);) {
      // Whole-line matches: "UID=1000" matches only user 1000, not 10000.
      if (line == wanted_uid) ours = true;
      if (line == "CLASS=user") user = true;
      if (line == "TYPE=x11" || line == "TYPE=wayland" || line == "TYPE=mir") graphical = true;
    }
    if (ours && user && graphical) return true;
  }
  return false;
}

std::optional<uid_t> UserIdOf(const char* user) {
  if (user == nullptr || *user == '\0') return std::nullopt;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A name is looked up first, so an existing user whose name is all digits wins over the numeric
  // reading.
  if (getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_uid;
  char* end = nullptr;
  errno = 0;
  unsigned long id = std::strtoul(user, &end, 10);
  // The number must be all digits, since a leading sign or space fails the first-character check,
  // and at most 4294967294.
  if (errno != 0 || *end != '\0' || *user < '0' || *user > '9' || id > 0xFFFFFFFEul) return std::nullopt;
  return static_cast<uid_t>(id);
}

std::set<uid_t> AgentPipeUsers() {
  // The set drops the duplicate when the service itself runs as root.
  std::set<uid_t> users = {0, geteuid()};
  if (auto configured = UserIdOf(std::getenv(kAgentUserVariable))) users.insert(*configured);
  return users;
}

std::optional<uid_t> PeerUserOf(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  // A negative descriptor returns nothing without calling getsockopt.
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return std::nullopt;
  return peer.uid;
}

}  // namespace hya::notifier
