/*
 * Creates and connects the Unix sockets that stand in for named pipes. ListenPipe and ConnectPipe
 * share SocketAddress, which builds the sockaddr_un or fails with a name-too-long error. They also
 * share SocketType, which picks a seqpacket or a stream socket and always adds non-blocking and
 * close-on-exec. Failures become Result errors made from errno, and a full backlog gets its own
 * pipe-busy code.
 */
#include "platform/named_pipe.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/system_error.hpp"

namespace hya::platform {

namespace {

Result<sockaddr_un> SocketAddress(const std::string& what, const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path must hold the path and its NUL, so a path of sizeof sun_path bytes or more is refused
  // instead of being cut short.
  if (path.size() >= sizeof sa.sun_path) return std::unexpected(SystemError(what, ENAMETOOLONG));
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return sa;
}

// A plain text search for an entry that ends with the Users (BU) or Everyone (WD) trustee, such as
// the "(A;;GRGW;;;BU)" in the tests.
bool GrantsEveryone(const std::string& security) {
  return security.find(";;;BU)") != std::string::npos || security.find(";;;WD)") != std::string::npos;
}

int SocketType(bool message_mode) { return (message_mode ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC; }

}  // namespace

Result<int> ListenPipe(const std::string& path, const PipeOptions& options) {
  const std::string what = "listen " + path;
  auto sa = SocketAddress(what, path);
  if (!sa) return std::unexpected(sa.error());
  int fd = ::socket(AF_UNIX, SocketType(options.message_mode), 0);
  if (fd < 0) return std::unexpected(SystemError(what, errno));
  // A size of 0 succeeds without a call and keeps the system's size.
  auto setSize = [fd](int option, std::size_t bytes) {
    int n = static_cast<int>(bytes);
    return bytes == 0 || ::setsockopt(fd, SOL_SOCKET, option, &n, sizeof n) == 0;
  };
  // The mode is set after bind rather than through the umask, which is
  // process-wide; the pipe folder admits nobody else in between.
  bool ok = setSize(SO_RCVBUF, options.in_buffer) && setSize(SO_SNDBUF, options.out_buffer) &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&*sa), sizeof *sa) == 0;
  // bound is true only when this call's bind succeeded. The cleanup then unlinks only a socket
  // file this call created; a taken path fails at bind and its file is left alone.
  bool bound = ok;
  // chmod runs before listen, so nothing can connect until the mode is set.
  ok = ok && ::chmod(path.c_str(), GrantsEveryone(options.security) ? 0666 : 0600) == 0 && ::listen(fd, SOMAXCONN) == 0;
  if (!ok) {
    // errno is read before close and unlink, which may change it.
    Error e = SystemError(what, errno);
    ::close(fd);
    if (bound) ::unlink(path.c_str());
    return std::unexpected(e);
  }
  return fd;
}

Result<int> ConnectPipe(const std::string& path, bool message_mode) {
  const std::string what = "dial " + path;
  auto sa = SocketAddress(what, path);
  if (!sa) return std::unexpected(sa.error());
  int fd = ::socket(AF_UNIX, SocketType(message_mode), 0);
  if (fd < 0) return std::unexpected(SystemError(what, errno));
  // A Unix socket connect completes at once or fails even when non-blocking; EAGAIN means that the
  // listener's backlog is full.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&*sa), sizeof *sa) == 0) return fd;
  // errno is saved before close can overwrite it.
  int e = errno;
  ::close(fd);
  if (e == EAGAIN) return std::unexpected(Error::System(kErrorPipeBusy, what + ": all pipe instances are busy"));
  return std::unexpected(SystemError(what, e));
}

}  // namespace hya::platform
