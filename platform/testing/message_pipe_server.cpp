/*
 * A test server on a Unix seqpacket socket that records every message its clients send, served by
 * one thread running Serve. The constructor binds and listens, as another uid through a forked
 * child when asked, and with full_backlog fills the zero-length backlog with a connection of its
 * own. MakeRoom and StartReading change state under mutex_ and write the eventfd, so Serve's poll
 * wakes and rereads it; Messages, WaitForMessages, Accepted and Connected read under the same
 * lock. The destructor stops and joins the thread before closing anything.
 */
#include "platform/testing/message_pipe_server.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hya::platform::testing {

namespace {

// Reads of one datagram: longer than any message a client may send, so that
// one that does not fit shows as cut (MSG_TRUNC) rather than passing.
constexpr std::size_t kReadBuffer = 1 << 20;

sockaddr_un Address(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path must hold the path and its nul, so a path of sizeof sun_path bytes or more is
  // refused.
  if (path.size() >= sizeof sa.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return sa;
}

// errno is read while the message is built, so callers that close a descriptor first restore it.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

int BoundSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) Fail("socket");
  sockaddr_un sa = Address(path);
  // Mode 0666 lets clients of any uid connect, since connecting to a Unix socket needs write
  // permission on its file.
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || chmod(path.c_str(), 0666) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    Fail("bind " + path);
  }
  return fd;
}

void Wake(int fd) {
  std::uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}

}  // namespace

MessagePipeServer::MessagePipeServer(std::string path, Options options) : path_(std::move(path)), options_(options) {
  listener_ = BoundSocket(path_);
  if (options_.uid >= 0) {
    // The listener's credentials are those of the process that calls listen().
    pid_t pid = fork();
    if (pid == 0) {
      uid_t uid = static_cast<uid_t>(options_.uid);
      _exit(setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0 && listen(listener_, 0) == 0 ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      close(listener_);
      unlink(path_.c_str());
      throw std::runtime_error("cannot listen as uid " + std::to_string(options_.uid));
    }
  } else if (listen(listener_, 0) != 0) {
    Fail("listen");
  }
  // With backlog 0 one pending connection fills the queue; the filler takes that place, so clients
  // find the backlog full until MakeRoom lets Serve accept and drop it.
  if (options_.full_backlog) {
    filler_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un sa = Address(path_);
    if (filler_ < 0 || connect(filler_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Fail("connect the filler");
  } else {
    room_ = true;
  }
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) Fail("eventfd");
  // Started last, once every descriptor Serve uses exists.
  thread_ = std::thread([this] { Serve(); });
}

MessagePipeServer::~MessagePipeServer() {
  {
    std::lock_guard lock(mutex_);
    // Serve checks stopping_ each round, and the wake ends a poll already under way.
    stopping_ = true;
  }
  Wake(wake_);
  thread_.join();
  close(wake_);
  close(listener_);
  if (filler_ >= 0) close(filler_);
  unlink(path_.c_str());
}

// Binds at path and closes without listening or unlinking, leaving a socket file no one listens
// on.
void MessagePipeServer::LeaveStaleSocket(const std::string& path) { close(BoundSocket(path)); }

void MessagePipeServer::MakeRoom() {
  {
    std::lock_guard lock(mutex_);
    room_ = true;
  }
  Wake(wake_);
}

void MessagePipeServer::StartReading() {
  {
    std::lock_guard lock(mutex_);
    options_.mode = Mode::Record;
  }
  Wake(wake_);
}

std::vector<std::string> MessagePipeServer::Messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

bool MessagePipeServer::WaitForMessages(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
}

std::size_t MessagePipeServer::Accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::size_t MessagePipeServer::Connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

// One datagram from fd. A 0-byte read is an empty message while the peer is
// still connected or more data follows, else the peer's end.
bool MessagePipeServer::ReadOne(int fd, std::size_t& count) {
  // One buffer per thread; with MSG_TRUNC recv returns a datagram's full length even past the
  // buffer, which the check below catches.
  static thread_local std::vector<char> buf(kReadBuffer);
  ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0) {
    pollfd p{fd, POLLRDHUP, 0};
    int queued = 0;
    bool gone = poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP));
    // An empty message also reads as 0, so the peer counts as gone only on a hang-up with nothing
    // queued.
    if (gone && (ioctl(fd, FIONREAD, &queued) != 0 || queued == 0)) return false;
  }
  if (static_cast<std::size_t>(n) > buf.size()) throw std::runtime_error("a datagram larger than the read buffer");
  {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(buf.data(), static_cast<std::size_t>(n));
  }
  changed_.notify_all();
  ++count;
  // close_after 0 keeps the connection; close_after 2 ends it after the second message.
  return options_.close_after == 0 || count < options_.close_after;
}

void MessagePipeServer::Serve() {
  std::map<int, std::size_t> conns;  // descriptor -> messages read
  bool filler_queued = filler_ >= 0;
  for (;;) {
    bool room, reading;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      room = room_;
      reading = options_.mode == Mode::Record;
    }
    if (room && filler_queued) {
      // The filler is the oldest connection in the backlog: accept it and let it go.
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // room_ stays true afterwards, so this happens once and later rounds accept clients.
      if (fd >= 0) close(fd);
      filler_queued = false;
    }
    // poll ignores a negative descriptor: without room the listener is not watched and clients
    // stay in the backlog.
    std::vector<pollfd> fds{{wake_, POLLIN, 0}, {room ? listener_ : -1, POLLIN, 0}};
    // Outside Record mode connections are accepted but unread, so their messages wait in their
    // sockets.
    if (reading)
      for (auto& [fd, count] : conns) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A wake only rereads the shared state; other ready descriptors are met again by the next
    // poll.
    if (fds[0].revents & POLLIN) {
      std::uint64_t n = 0;
      (void)!read(wake_, &n, sizeof n);
      continue;
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        // Accepts until EAGAIN, taking every pending connection.
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        conns.emplace(fd, 0);
        std::lock_guard lock(mutex_);
        ++accepted_;
        ++connected_;
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      // A false from ReadOne means the peer is gone or close_after was reached: the connection is
      // closed and uncounted.
      if (ReadOne(fd, conns[fd])) continue;
      close(fd);
      conns.erase(fd);
      std::lock_guard lock(mutex_);
      --connected_;
    }
  }
  // Only the connections are closed here; the listener, eventfd and filler are left for the
  // destructor.
  for (auto& [fd, count] : conns) close(fd);
}

}  // namespace hya::platform::testing
