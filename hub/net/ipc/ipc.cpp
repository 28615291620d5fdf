#include "net/ipc/ipc.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "async/queue.hpp"
#include "async/socket_stream.hpp"
#include "platform/pipe_dir.hpp"
#include "uuid/uuid.hpp"

namespace hya::ipc {

namespace {

constexpr auto kBusyRetry = std::chrono::milliseconds(10);

Result<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return std::unexpected(Error::Errno("pipe " + path, ENAMETOOLONG));
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return sa;
}

Result<std::string> Folder() {
  std::string dir;
  if (int e = platform::PipeDir(dir)) return std::unexpected(Error::Errno("pipe folder", e));
  return dir;
}

}  // namespace

Result<ListenerPtr> Listen(const std::string& address) {
  auto dir = Folder();
  if (!dir) return std::unexpected(dir.error());
  auto id = uuid::New();
  if (!id) return std::unexpected(id.error());
  std::string path = *dir + "/" + address + "-" + uuid::String(*id);
  auto sa = SocketAddress(path);
  if (!sa) return std::unexpected(sa.error());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error::Errno("listen " + path, errno));
  // Owner-only. The mode is set after bind rather than through the umask, which
  // is process-wide; the pipe folder admits nobody else in between.
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&*sa), sizeof *sa);
  if (rc == 0) rc = ::chmod(path.c_str(), 0600);
  if (rc == 0) rc = ::listen(fd, SOMAXCONN);
  if (rc != 0) {
    Error e = Error::Errno("listen " + path, errno);
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(e);
  }
  Address addr{"pipe", path};
  return AdoptListener(fd, addr, addr, [path] { ::unlink(path.c_str()); });
}

Task<Result<StreamPtr>> Dial(Context ctx, std::string, std::string address) {
  std::string path = address;
  if (path.empty() || path[0] != '/') {
    auto dir = Folder();
    if (!dir) co_return std::unexpected(dir.error());
    path = *dir + "/" + address;
  }
  auto sa = SocketAddress(path);
  if (!sa) co_return std::unexpected(sa.error());
  for (;;) {
    if (auto e = ctx.Err()) co_return std::unexpected(e);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return std::unexpected(Error::Errno("dial " + path, errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*sa), sizeof *sa) == 0) {
      Address addr{"pipe", path};
      co_return AdoptSocket(fd, addr, addr);
    }
    int e = errno;
    ::close(fd);
    if (e != EAGAIN) co_return std::unexpected(Error::Errno("dial " + path, e));
    // Every instance is busy: try again shortly, unless the context ends first.
    auto r = co_await Select(Done(ctx), After(kBusyRetry));
    if (r.index() == 0) co_return std::unexpected(std::get<0>(r));
  }
}

}  // namespace hya::ipc
