/*
 * Creates, reaches and cleans up the hub's named-pipe endpoints, which are Unix stream sockets in
 * the folder that platform::PipeDir gives. Listen names each socket with the address and a fresh
 * UUID, and hands the listening descriptor to AdoptListener with a cleanup that unlinks the path.
 * RemoveStale scans the same folder for names of that form and unlinks this user's sockets whose
 * connect is refused. Dial resolves a relative address in the folder, and it retries while the
 * platform reports the pipe busy.
 */
#include "net/ipc/ipc.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "async/queue.hpp"
#include "async/socket_stream.hpp"
#include "platform/named_pipe.hpp"
#include "platform/pipe_dir.hpp"
#include "platform/system_error.hpp"
#include "uuid/uuid.hpp"

namespace hya::ipc {

namespace {

// Pause between connect attempts while the pipe is busy. Dial's Select also wakes when the context
// ends, so this limits only how often it retries.
constexpr auto kBusyRetry = std::chrono::milliseconds(10);
constexpr std::size_t kPipeBuffer = 128 * 1024;  // each way, as the hub's pipe asks for

// Whether name is "<address>-" followed by a UUID's text form.
bool ownPattern(std::string_view name, std::string_view address) {
  // The length must be the address, one dash and the 36 characters of a UUID. For address "hub"
  // that is 3 + 1 + 36 = 40, so "hub-x-<uuid>" fails because it is two characters longer.
  if (!name.starts_with(address) || name.size() != address.size() + 1 + 36 || name[address.size()] != '-') return false;
  const std::string_view id = name.substr(address.size() + 1);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Positions 8, 13, 18 and 23 hold the dashes of the 8-4-4-4-12 grouping. Every other position
    // must be a hex digit, in either case.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

// A socket nobody listens on: connecting to it is refused.
bool refused(const std::string& path) {
  // The socket is non-blocking, so the probe never waits on a listener whose backlog is full. Such
  // a connect fails with an error other than ECONNREFUSED, so that file is kept.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A path that does not fit sun_path with its terminator cannot be probed, so it counts as not
  // refused and is kept.
  if (path.size() >= sizeof sa.sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  // Only ECONNREFUSED counts. A successful connect means a live listener, and any other error
  // leaves the file in place.
  const bool gone = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return gone;
}

}  // namespace

std::vector<std::string> RemoveStale(const std::string& address) {
  std::vector<std::string> removed;
  auto dir = platform::PipeDir();
  if (!dir) return removed;
  std::error_code ec;
  // Stepped with error codes: a folder that changes while it is listed is no error.
  for (std::filesystem::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!ownPattern(it->path().filename().native(), address)) continue;
    const std::string path = it->path().native();
    struct stat st {};
    // lstat does not follow links, so a symlink with a matching name is skipped. Only sockets
    // owned by the effective user are probed.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A path is listed only when its unlink succeeded.
    if (refused(path) && ::unlink(path.c_str()) == 0) removed.push_back(path);
  }
  return removed;
}

Result<ListenerPtr> Listen(const std::string& address) {
  auto dir = platform::PipeDir();
  if (!dir) return std::unexpected(dir.error());
  auto id = uuid::New();
  if (!id) return std::unexpected(id.error());
  // Each call draws a new UUID, so two listeners on one address get distinct paths.
  std::string path = *dir + "/" + address + "-" + uuid::String(*id);
  auto fd = platform::ListenPipe(path, {.in_buffer = kPipeBuffer, .out_buffer = kPipeBuffer});
  if (!fd) return std::unexpected(fd.error());
  Address addr{"pipe", path};
  return AdoptListener(*fd, addr, addr, [path] { ::unlink(path.c_str()); });
}

Task<Result<StreamPtr>> Dial(Context ctx, std::string, std::string address) {
  std::string path = address;
  // An address that starts with '/' is the full path. Anything else, including an empty address,
  // is joined to the pipe folder.
  if (path.empty() || path[0] != '/') {
    auto dir = platform::PipeDir();
    if (!dir) co_return std::unexpected(dir.error());
    path = *dir + "/" + address;
  }
  for (;;) {
    if (auto e = ctx.Err()) co_return std::unexpected(e);
    auto fd = platform::ConnectPipe(path);
    if (fd) {
      Address addr{"pipe", path};
      co_return AdoptSocket(*fd, addr, addr);
    }
    // Only the busy code is retried. A missing file or any other error fails at once with the
    // platform's error.
    if (fd.error().Code() != platform::kErrorPipeBusy) co_return std::unexpected(fd.error());
    // Every instance is busy: try again shortly, unless the context ends first.
    auto r = co_await Select(Done(ctx), After(kBusyRetry));
    if (r.index() == 0) co_return std::unexpected(std::get<0>(r));
  }
}

}  // namespace hya::ipc
