/*
 * Builds a syslog-style datagram for each debug text and sends it, without waiting, to the socket
 * named by HYA_SYSLOG_SOCKET or to /dev/log. The text is also copied to standard error when
 * HYA_DEBUG_STDERR is exactly "1". One process-wide unbound socket serves every call.
 */
#include "platform/debug_output.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace hya::platform {

namespace {

std::string_view WithoutLineEnds(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// One unconnected datagram socket for the process: sendto names the log each time,
// so a log that starts later, or moves, is found.
int LogSocket() {
  // The function-local static is created once; if socket fails, -1 is kept and every later call
  // skips the send.
  static const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return fd;
}

}  // namespace

std::string DebugDatagram(std::string_view program, long pid, std::string_view text) {
  std::string d = "<31>";
  d.append(program);
  d += "[" + std::to_string(pid) + "]: ";
  d.append(WithoutLineEnds(text));
  return d;
}

void DebugOutput(std::string_view text) {
  text = WithoutLineEnds(text);
  // errno is saved and restored so that logging leaves the caller's error code unchanged.
  int saved = errno;
  const char* env = std::getenv("HYA_SYSLOG_SOCKET");
  // An empty variable counts as unset.
  std::string_view path = env && *env ? env : "/dev/log";
  int fd = LogSocket();
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A path too long for sun_path plus its NUL is dropped rather than cut; sa is zeroed, so the
  // copied path ends with a NUL.
  if (fd >= 0 && path.size() < sizeof sa.sun_path) {
    std::memcpy(sa.sun_path, path.data(), path.size());
    std::string d = DebugDatagram(program_invocation_short_name, static_cast<long>(getpid()), text);
    (void)sendto(fd, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  const char* to_stderr = std::getenv("HYA_DEBUG_STDERR");
  if (to_stderr && std::string_view(to_stderr) == "1") {
    std::string line(text);
    line += '\n';
    (void)!write(STDERR_FILENO, line.data(), line.size());
  }
  errno = saved;
}

}  // namespace hya::platform
