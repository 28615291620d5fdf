#include "platform/message_pipe_server.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <linux/sockios.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/log_sink.hpp"

namespace hya::platform {

struct MessagePipeInstance::Listener {
  std::string path;
  int fd = -1;
  dev_t dev = 0;  // the socket file we bound, so that only it is removed
  ino_t ino = 0;
  std::uint32_t instances = 0;
  std::uint32_t max_instances = kMaxPipeInstances;
};

namespace {

using Clock = std::chrono::steady_clock;
using Listener = MessagePipeInstance::Listener;

// The send buffer a connection asks for: the kernel doubles it and keeps 32
// bytes of it, and one datagram of kMaxMessage must fit.
constexpr int kSendBuffer = 512 * 1024;

// The listeners of this process by path.
struct Listeners {
  std::mutex mutex;
  std::map<std::string, Listener*> by_path;
};

Listeners& AllListeners() {
  static Listeners* all = new Listeners;  // instances may be closed by threads ending after main
  return *all;
}

sockaddr_un Address(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);  // MessagePipePath bounds the length
  return sa;
}

int PollMs(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 86400000 ? 86400000 : static_cast<int>(left);
}

// The pipe folder: made 0755 when missing. A root-owned one that others
// cannot search is opened to them (the search bits for group and others
// added, nothing else) so that users reach the socket, and that change is
// logged as a warning naming the folder and both modes. As the clients do, a
// folder of another user than root or us, or one that others may write to,
// is refused (5): whoever can write there can put a server of their own in
// our place.
std::uint32_t PrepareFolder(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return WindowsCode(errno);
    if (mkdir(folder.c_str(), 0755) != 0) {
      if (errno != EEXIST) return errno == ENOENT ? kErrorPathNotFound : WindowsCode(errno);
    } else if (chmod(folder.c_str(), 0755) != 0) {  // whatever the umask took away
      return WindowsCode(errno);
    }
    if (stat(folder.c_str(), &st) != 0) return WindowsCode(errno);
  }
  if (!S_ISDIR(st.st_mode)) return kErrorPathNotFound;
  if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH))) return kErrorAccessDenied;
  const mode_t old_mode = st.st_mode & 07777, searchable = old_mode | S_IXGRP | S_IXOTH;
  if (st.st_uid == 0 && searchable != old_mode) {
    if (chmod(folder.c_str(), searchable) != 0) return WindowsCode(errno);
    char line[64];
    std::snprintf(line, sizeof line, "mode %04o changed to %04o", static_cast<unsigned>(old_mode),
                  static_cast<unsigned>(searchable));
    LogLine(LogLevel::Warning, "pipe: the folder " + folder + " " + line + " so that other users reach its pipes");
  }
  return kErrorSuccess;
}

// What listens at path, found by connecting: 0 nobody (a stale socket, or
// nothing any more), 231 a live server, 183 no socket, or a code.
std::uint32_t ProbePath(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? kErrorSuccess : WindowsCode(errno);
  if (!S_ISSOCK(st.st_mode)) return kErrorAlreadyExists;
  int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return WindowsCode(errno);
  sockaddr_un sa = Address(path);
  int rc;
  do rc = connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  while (rc != 0 && errno == EINTR);
  int err = rc == 0 ? 0 : errno;
  ::close(probe);
  switch (err) {
    case ECONNREFUSED:  // bound once, nobody listens
    case ENOENT: return kErrorSuccess;
    case 0:
    case EAGAIN:       // a live listener with a full queue
    case EPROTOTYPE:   // a socket of another kind: not ours to remove
      return kErrorPipeBusy;
    default: return WindowsCode(err);
  }
}

// A new listener at path, bound, listening, mode 0666.
WinResult<Listener*> NewListener(const std::string& path, const MessagePipeOptions& options) {
  if (std::uint32_t code = PrepareFolder(path)) return std::unexpected(code);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(WindowsCode(errno));
  auto fail = [fd](std::uint32_t code) -> WinResult<Listener*> {
    ::close(fd);
    return std::unexpected(code);
  };
  sockaddr_un sa = Address(path);
  // A path in use is probed once: a stale socket is removed and bound again.
  for (int attempt = 0;; ++attempt) {
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
    if (errno != EADDRINUSE || attempt > 0) return fail(errno == EADDRINUSE ? kErrorPipeBusy : WindowsCode(errno));
    if (std::uint32_t code = ProbePath(path)) return fail(code);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return fail(WindowsCode(errno));
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return fail(WindowsCode(errno));
  auto undo = [&](std::uint32_t code) {
    unlink(path.c_str());
    return fail(code);
  };
  if (listen(fd, options.backlog) != 0) return undo(WindowsCode(errno));
  if (chmod(path.c_str(), 0666) != 0) return undo(WindowsCode(errno));
  auto* l = new Listener;
  l->path = path;
  l->fd = fd;
  l->dev = st.st_dev;
  l->ino = st.st_ino;
  l->max_instances = options.max_instances;
  return l;
}

// Lets go of one instance's hold on l; the last one closes and removes it.
void Release(Listener* l) {
  auto& all = AllListeners();
  std::lock_guard lock(all.mutex);
  if (--l->instances > 0) return;
  all.by_path.erase(l->path);
  struct stat st;
  if (lstat(l->path.c_str(), &st) == 0 && st.st_dev == l->dev && st.st_ino == l->ino) unlink(l->path.c_str());
  ::close(l->fd);
  delete l;
}

}  // namespace

std::uint32_t SendMessageNow(int fd, const void* data, std::size_t size) {
  if (fd < 0) return kErrorInvalidHandle;
  for (;;) {
    ssize_t n = send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n) == size ? kErrorSuccess : kErrorGenFailure;
    switch (errno) {
      case EINTR: continue;
      case EAGAIN: return kErrorIoPending;
      case EPIPE:
      case ECONNRESET: return kErrorNoData;  // gone, whether or not it left something unread
      case EMSGSIZE: return kErrorInvalidParameter;
      default: return WindowsCode(errno);
    }
  }
}

std::uint32_t WaitUntilRead(int fd, std::uint32_t max_ms) {
  if (fd < 0) return kErrorInvalidHandle;
  auto deadline = Clock::now() + std::chrono::milliseconds(max_ms);
  // Nothing signals an emptied output queue: look, at short and growing intervals.
  int step_ms = 1;
  for (;;) {
    int unread = 0;
    if (ioctl(fd, SIOCOUTQ, &unread) != 0) return WindowsCode(errno);
    if (unread == 0) return kErrorSuccess;
    int left = PollMs(deadline);
    if (left == 0) return kWaitTimeout;
    (void)poll(nullptr, 0, step_ms < left ? step_ms : left);
    if (step_ms < 10) ++step_ms;
  }
}

std::uint32_t MessagePipeInstance::Create(std::string_view name, MessagePipeOptions options) {
  auto path = MessagePipePath(name);
  if (!path) return path.error();
  if (options.max_instances < 1 || options.max_instances > kMaxPipeInstances) return kErrorInvalidParameter;
  Disconnect();
  Listener* old = listener_;
  Listener* taken = nullptr;
  {
    auto& all = AllListeners();
    std::lock_guard lock(all.mutex);
    auto it = all.by_path.find(*path);
    if (it != all.by_path.end()) {
      Listener* l = it->second;
      if (l == old) return kErrorSuccess;  // the same instance again: nothing to replace
      if (l->instances >= l->max_instances) return kErrorPipeBusy;
      taken = l;
    } else {
      auto made = NewListener(*path, options);
      if (!made) return made.error();
      taken = *made;
      all.by_path.emplace(*path, taken);
    }
    ++taken->instances;
  }
  listener_ = taken;
  if (old) Release(old);
  return kErrorSuccess;
}

std::uint32_t MessagePipeInstance::Accept() {
  if (!listener_) return kErrorNoInstance;
  if (conn_ >= 0) return kErrorSuccess;
  for (;;) {
    int fd = accept4(listener_->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      // Room for the longest message; without the privilege to force it, what the system allows.
      int size = kSendBuffer;
      if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      conn_ = fd;
      return kErrorSuccess;
    }
    switch (errno) {
      case EINTR:
      case ECONNABORTED: continue;
      case EAGAIN: return kErrorIoPending;
      default: return WindowsCode(errno);
    }
  }
}

std::uint32_t MessagePipeInstance::WaitForConnectRequest(std::uint32_t timeout_ms, int wake_fd) {
  if (!listener_) return kErrorNoInstance;
  if (conn_ >= 0) return kErrorSuccess;
  bool forever = timeout_ms == kWaitForever;
  auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
  for (;;) {
    pollfd p[2] = {{listener_->fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int rc = poll(p, wake_fd >= 0 ? 2 : 1, forever ? -1 : PollMs(deadline));
    if (rc > 0 && (p[0].revents & POLLIN)) return kErrorSuccess;
    if (rc > 0 && wake_fd >= 0 && (p[1].revents & POLLIN)) return kWaitTimeout;
    if (rc > 0) return kErrorIoPending;
    if (rc < 0 && errno != EINTR) return kErrorIoPending;
    if (!forever && PollMs(deadline) == 0) return kWaitTimeout;
  }
}

std::uint32_t MessagePipeInstance::WaitForClient(std::uint32_t timeout_ms) {
  bool forever = timeout_ms == kWaitForever;
  auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
  for (;;) {
    std::uint32_t code = Accept();
    if (code != kErrorIoPending) return code;
    // Another instance may take the client that woke us: then wait on.
    std::uint32_t left = forever ? kWaitForever : static_cast<std::uint32_t>(PollMs(deadline));
    if (left == 0) return kErrorNoClient;
    code = WaitForConnectRequest(left);
    if (code == kWaitTimeout) return kErrorNoClient;
    if (code != kErrorSuccess) return code;
  }
}

std::uint32_t MessagePipeInstance::Disconnect() {
  if (conn_ >= 0) {
    ::close(conn_);
    conn_ = -1;
  }
  return listener_ ? kErrorSuccess : kErrorNoInstance;
}

std::uint32_t MessagePipeInstance::Receive(char* buffer, std::size_t size, std::size_t* count, std::uint32_t wait_ms) {
  if (conn_ < 0) {
    if (count) *count = 0;
    return listener_ ? kErrorPipeNotConnected : kErrorNoInstance;
  }
  return ReceiveMessage(conn_, buffer, size, wait_ms, count);
}

std::uint32_t MessagePipeInstance::Send(const void* data, std::size_t size) {
  if (conn_ < 0) return listener_ ? kErrorPipeNotConnected : kErrorNoInstance;
  return SendMessageNow(conn_, data, size);
}

std::uint32_t MessagePipeInstance::Flush(std::uint32_t max_ms) {
  if (conn_ < 0) return listener_ ? kErrorPipeNotConnected : kErrorNoInstance;
  return WaitUntilRead(conn_, max_ms);
}

void MessagePipeInstance::Close() {
  Disconnect();
  if (!listener_) return;
  Release(listener_);
  listener_ = nullptr;
}

}  // namespace hya::platform
