#include "platform/message_pipe.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/pipe_folder.hpp"

namespace hya::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr std::size_t kMaxPath = sizeof(sockaddr_un{}.sun_path) - 1;  // 107 bytes and the NUL
// The send buffer a connection asks for: the kernel doubles it and keeps 32
// bytes of it, and one datagram of kMaxMessage must fit.
constexpr int kSendBuffer = 512 * 1024;

bool HasPrefixNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::uint32_t ConnectCode(int err) {
  switch (err) {
    case ENOENT:
    case ECONNREFUSED: return kErrorFileNotFound;
    case EPROTOTYPE: return kErrorInvalidFunction;
    case EAGAIN: return kErrorSemTimeout;
    default: return WindowsCode(err);
  }
}

std::uint32_t SendCode(int err) {
  switch (err) {
    case EAGAIN: return kErrorIoPending;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN: return kErrorNoData;
    case EMSGSIZE: return kErrorInvalidParameter;
    default: return WindowsCode(err);
  }
}

// Sets the time bound of blocking connects and sends; zero means none.
bool SetSendTimeout(int fd, std::chrono::microseconds bound) {
  timeval tv{static_cast<time_t>(bound.count() / 1000000), static_cast<suseconds_t>(bound.count() % 1000000)};
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// The folder must be root's or ours and closed to writes by anyone else; so
// must the listener be, or a stand-in could read what we send.
std::uint32_t CheckFolder(const std::string& path) {
  std::string folder = path.substr(0, path.rfind('/'));
  if (folder.empty()) folder = "/";
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) return ConnectCode(errno);
  if (!S_ISDIR(st.st_mode)) return kErrorPathNotFound;
  if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH))) return kErrorAccessDenied;
  return kErrorSuccess;
}

// Milliseconds left until deadline for poll, rounded up so that a wait never
// ends before its deadline; at most a day per call (callers loop).
int PollMs(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 86400000 ? 86400000 : static_cast<int>(left);
}

}  // namespace

std::uint32_t ReceiveMessage(int fd, char* buffer, std::size_t size, std::uint32_t wait_ms, std::size_t* count) {
  if (count) *count = 0;
  if (fd < 0) return kErrorInvalidHandle;
  // Every datagram then comes with its sender's credentials; the end of the
  // connection comes with none. Queued datagrams count too: the credentials
  // are put in at the receive.
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return WindowsCode(errno);
  bool forever = wait_ms == kWaitForever;
  auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : wait_ms);
  for (;;) {
    iovec iov{buffer, size};
    // Room for the credentials first (they come first) and a few descriptors.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(8 * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    if (n >= 0) {
      bool datagram = false;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_CREDENTIALS) datagram = true;
        if (c->cmsg_type == SCM_RIGHTS) {
          std::size_t fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          for (std::size_t i = 0; i < fds; ++i) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
            ::close(passed);
          }
        }
      }
      if (n == 0 && !datagram) return kErrorBrokenPipe;
      if ((msg.msg_flags & MSG_TRUNC) || static_cast<std::size_t>(n) > size) {
        if (count) *count = size;
        return kErrorMoreData;
      }
      if (count) *count = static_cast<std::size_t>(n);
      return kErrorSuccess;
    }
    if (errno == EINTR) continue;
    if (errno == ECONNRESET || errno == EPIPE) return kErrorBrokenPipe;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return WindowsCode(errno);
    int wait = forever ? -1 : PollMs(deadline);
    if (!forever && wait == 0) return kWaitTimeout;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait) < 0 && errno != EINTR) return kErrorIoPending;
    // Readable, time up or interrupted: the next receive tells which.
  }
}

WinResult<std::string> MessagePipePath(std::string_view name) {
  std::string path;
  if (name.find('\0') != std::string_view::npos) return std::unexpected(kErrorInvalidName);
  if (HasPrefixNoCase(name, kPipePrefix)) {
    std::string_view rest = name.substr(kPipePrefix.size());
    if (rest.empty() || rest.find('/') != std::string_view::npos) return std::unexpected(kErrorInvalidName);
    path = PipeFolderPath(PipeFolder::Service) + "/" + std::string(rest);
  } else if (!name.empty() && name[0] == '/') {
    path = std::string(name);
  } else {
    return std::unexpected(kErrorInvalidName);
  }
  if (path.size() > kMaxPath) return std::unexpected(kErrorFilenameExcedRange);
  return path;
}

std::uint32_t MessagePipeClient::Open(std::string_view name, std::uint32_t timeout_ms) {
  Close();
  auto start = Clock::now();
  auto path = MessagePipePath(name);
  if (!path) return path.error();
  if (std::uint32_t code = CheckFolder(*path)) return code;
  struct stat st;
  if (stat(path->c_str(), &st) != 0) return ConnectCode(errno);
  if (!S_ISSOCK(st.st_mode)) return kErrorInvalidFunction;

  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return WindowsCode(errno);
  auto fail = [fd](std::uint32_t code) {
    ::close(fd);
    return code;
  };
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path->c_str(), path->size() + 1);

  // A blocking connect waits, up to the socket's send time-out, while the
  // listener's backlog is full; that is the wait for a busy pipe.
  std::uint32_t wait_ms = timeout_ms == 0 ? kDefaultPipeWaitMs : timeout_ms;
  bool forever = wait_ms == kWaitForever;
  auto deadline = start + std::chrono::milliseconds(wait_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (!forever && left.count() <= 0) return fail(kErrorSemTimeout);
    if (!SetSendTimeout(fd, forever ? std::chrono::microseconds(0) : left)) return fail(WindowsCode(errno));
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
    if (errno == EINTR) continue;
    return fail(ConnectCode(errno));
  }

  ucred peer{};
  socklen_t len = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return fail(WindowsCode(errno));
  if (peer.uid != 0 && peer.uid != geteuid()) return fail(kErrorAccessDenied);

  // Room for the longest message; without the privilege to force it, what the
  // system allows (a longer message is then refused with 87).
  int size = kSendBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  fd_ = fd;
  return kErrorSuccess;
}

std::uint32_t MessagePipeClient::Send(std::string_view text) {
  if (fd_ < 0) return kErrorInvalidHandle;
  if (text.size() > kMaxMessage) return kErrorInvalidParameter;
  auto deadline = Clock::now() + std::chrono::milliseconds(kSendTimeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return kErrorIoPending;
    if (!SetSendTimeout(fd_, left)) return WindowsCode(errno);
    ssize_t n = send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n) == text.size() ? kErrorSuccess : kErrorGenFailure;
    if (errno == EINTR) continue;
    return SendCode(errno);
  }
}

std::uint32_t MessagePipeClient::Receive(char* buffer, std::size_t size, std::size_t* count, std::uint32_t wait_ms) {
  if (fd_ < 0) {
    if (count) *count = 0;
    return kErrorInvalidHandle;
  }
  return ReceiveMessage(fd_, buffer, size, wait_ms, count);
}

void MessagePipeClient::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace hya::platform
