#include "async/socket_stream.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "async/deadline.hpp"
#include "async/queue.hpp"

namespace hya {

namespace {

// Readiness of one descriptor for reading and for writing, on the process's
// reactor, for any number of waiters in each direction.
//
// Why this and not an Asio wait per operation: an Asio descriptor object is not
// safe for concurrent use, and a socket's reader and writer (or two accepting
// tasks) run on different pool threads at once; and withdrawing one wait with
// cancel() would end the waits of the other direction too. A strand per socket
// would serialise the calls but costs a hand-over to the strand for every wait,
// and per-operation cancellation would have to be emitted from that strand as
// well. Instead each descriptor has one Readiness that owns its Asio object and
// touches it only under its mutex, keeps at most one Asio wait outstanding per
// direction, and hands each readiness event to every Select waiter listed for
// that direction. A waiter that loses to another case (its deadline) only
// leaves the list: the Asio wait stays outstanding and serves the next waiter,
// so nothing is cancelled per direction and the other direction never notices.
// Closing wakes the waiters of both directions, which retry and find the socket
// closed. An operation whose data is ready never comes here; a wait costs the
// reactor's own hand-over and nothing more: a readiness event resumes its
// waiter on the reactor's thread at once (closing still hands over, since it
// may be called under any lock).
class Readiness : public std::enable_shared_from_this<Readiness> {
 public:
  enum Direction { kRead = 0, kWrite = 1 };

  struct Entry {
    std::shared_ptr<detail::Waiter> waiter;
    std::size_t index;
    bool* listed;
  };
  using Position = std::list<Entry>::iterator;

  // Takes ownership of fd; it is closed when the last wait on it has ended.
  explicit Readiness(int fd) : d_(IoExecutor(), fd) {}

  // Lists waiter w (as its case i) for the next readiness event in dir. After
  // Shutdown the waiter is fired at once: it retries and finds the socket closed.
  void Enlist(Direction dir, const std::shared_ptr<detail::Waiter>& w, std::size_t i, bool* listed, Position* pos) {
    std::lock_guard lock(mu_);
    if (shut_) {
      if (w->TryClaim()) w->Fire(i);
      return;
    }
    Side& side = sides_[dir];
    *pos = side.waiters.insert(side.waiters.end(), Entry{w, i, listed});
    *listed = true;
    if (side.armed) return;
    side.armed = true;
    auto type = dir == kRead ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
    d_.async_wait(type, [self = shared_from_this(), dir](boost::system::error_code) { self->Wake(dir); });
  }

  // Takes a waiter off the list unless an event already took it.
  void Withdraw(Direction dir, bool* listed, Position pos) {
    std::lock_guard lock(mu_);
    if (*listed) sides_[dir].waiters.erase(pos);
    *listed = false;
  }

  // Wakes every listed waiter and ends the outstanding Asio waits, so that the
  // descriptor is released as soon as its owner lets go; every later Enlist
  // fires at once.
  void Shutdown() {
    std::list<Entry> woken;
    {
      std::lock_guard lock(mu_);
      shut_ = true;
      for (Side& side : sides_) TakeLocked(side, woken);
      boost::system::error_code ignored;
      d_.cancel(ignored);  // both directions: the descriptor is done with
    }
    FireAll(woken);
  }

 private:
  struct Side {
    std::list<Entry> waiters;
    bool armed = false;  // an Asio wait is outstanding
  };

  // The Asio wait of dir ended (ready, failed or cancelled): every listed waiter
  // is woken and retries its system call.
  void Wake(Direction dir) {
    std::list<Entry> woken;
    {
      std::lock_guard lock(mu_);
      sides_[dir].armed = false;
      TakeLocked(sides_[dir], woken);
    }
    for (auto& e : woken)
      if (e.waiter->TryClaim()) e.waiter->FireHere(e.index);
  }

  static void TakeLocked(Side& side, std::list<Entry>& into) {
    for (auto& e : side.waiters) *e.listed = false;
    into.splice(into.end(), side.waiters);
  }
  static void FireAll(std::list<Entry>& woken) {
    for (auto& e : woken)
      if (e.waiter->TryClaim()) e.waiter->Fire(e.index);
  }

  std::mutex mu_;
  asio::posix::stream_descriptor d_;  // guarded by mu_
  Side sides_[2];
  bool shut_ = false;
};

// A Select case that completes when a descriptor is ready in one direction.
class ReadyCase {
 public:
  struct Result {};
  ReadyCase(Readiness& r, Readiness::Direction dir) : r_(&r), dir_(dir) {}
  ReadyCase(ReadyCase&& o) noexcept : r_(o.r_), dir_(o.dir_) {}

  std::mutex* Mutex() const { return nullptr; }
  bool TryLocked() { return false; }  // the caller's system call just found it not ready
  void EnlistLocked(const std::shared_ptr<detail::Waiter>&, std::size_t) {}
  void Arm(const std::shared_ptr<detail::Waiter>& w, std::size_t i) { r_->Enlist(dir_, w, i, &listed_, &pos_); }
  void Withdraw() { r_->Withdraw(dir_, &listed_, pos_); }
  Result TakeResult() { return {}; }

 private:
  Readiness* r_;  // the socket that waits keeps it alive
  Readiness::Direction dir_;
  bool listed_ = false;
  Readiness::Position pos_;
};

// Waits until r is ready in dir (or shut down), or until the deadline passes:
// then the result's index is kExpired.
constexpr std::size_t kExpired = 1;
auto WaitReady(Readiness& r, Readiness::Direction dir, const Deadline& deadline) {
  return Select(ReadyCase(r, dir), deadline.Expired());
}

// Most pieces handed to one sendmsg; the rest go in the next call.
constexpr std::size_t kMaxPieces = 64;

// Where a gathering write has got to in its pieces.
class Unsent {
 public:
  explicit Unsent(std::span<const asio::const_buffer> pieces) : pieces_(pieces) { Skip(); }
  bool Done() const { return first_ == pieces_.size(); }

  // Sends as much as the socket takes now: the bytes sent, or the error that
  // stopped it; a full socket stops it without an error.
  Result<std::size_t> Send(int fd) {
    std::size_t sent = 0;
    while (!Done()) {
      iovec iov[kMaxPieces];
      std::size_t k = 0;
      for (std::size_t i = first_, offset = offset_; i < pieces_.size() && k < kMaxPieces; ++i, offset = 0) {
        if (pieces_[i].size() == offset) continue;
        iov[k].iov_base = const_cast<char*>(static_cast<const char*>(pieces_[i].data()) + offset);
        iov[k].iov_len = pieces_[i].size() - offset;
        ++k;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = k;
      const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
        Advance(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return std::unexpected(Error::Errno("write", errno));
    }
    return sent;
  }

 private:
  void Advance(std::size_t n) {
    while (n > 0) {
      const std::size_t step = std::min(n, pieces_[first_].size() - offset_);
      offset_ += step;
      n -= step;
      Skip();
    }
  }
  void Skip() {
    while (first_ < pieces_.size() && pieces_[first_].size() == offset_) ++first_, offset_ = 0;
  }

  std::span<const asio::const_buffer> pieces_;
  std::size_t first_ = 0, offset_ = 0;
};

// A socket's two addresses; the sockets that one listener accepts share theirs.
struct Endpoints {
  Address local, remote;
};

class Socket final : public Stream, public std::enable_shared_from_this<Socket> {
 public:
  Socket(int fd, std::shared_ptr<const Endpoints> ends) : ready_(std::make_shared<Readiness>(fd)), fd_(fd), ends_(std::move(ends)) {}
  ~Socket() override { (void)Close(); /* closing never fails */ }

  Task<Result<std::size_t>> Read(asio::mutable_buffer into) override {
    if (into.size() == 0) return awaitReadable();
    return receive(into);
  }

  Result<std::size_t> TryRead(asio::mutable_buffer into) override {
    if (closed_) return std::unexpected(ErrClosed);
    if (into.size() == 0) return 0;
    for (;;) {
      const ssize_t n = ::recv(fd_, into.data(), into.size(), MSG_DONTWAIT);
      if (n > 0) {
        drained_ = static_cast<std::size_t>(n) < into.size();
        return static_cast<std::size_t>(n);
      }
      if (n == 0) return std::unexpected(ErrEof);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return std::unexpected(Error::Errno("read", errno));
    }
  }

  Task<Result<std::size_t>> Write(asio::const_buffer data) override {
    auto keep = shared_from_this();
    std::size_t written = 0;
    while (data.size() > 0) {
      if (closed_) co_return std::unexpected(ErrClosed);
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        data += static_cast<std::size_t>(n);
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(Error::Errno("write", errno));
      if ((co_await WaitReady(*ready_, Readiness::kWrite, write_deadline_)).index() == kExpired) co_return std::unexpected(ErrTimeout);
    }
    co_return written;
  }

  Task<Result<std::size_t>> WriteV(std::span<const asio::const_buffer> pieces) override {
    auto keep = shared_from_this();
    std::size_t written = 0;
    for (Unsent rest(pieces);;) {
      if (rest.Done()) co_return written;
      if (closed_) co_return std::unexpected(ErrClosed);
      auto n = rest.Send(fd_);
      if (!n) co_return n;
      written += *n;
      if (rest.Done()) co_return written;
      if ((co_await WaitReady(*ready_, Readiness::kWrite, write_deadline_)).index() == kExpired) co_return std::unexpected(ErrTimeout);
    }
  }

  Result<std::size_t> TryWriteV(std::span<const asio::const_buffer> pieces) override {
    if (closed_) return std::unexpected(ErrClosed);
    Unsent rest(pieces);
    return rest.Send(fd_);
  }

  // Closing wakes every waiting operation through the readiness, and each one
  // finds the socket closed when it retries.
  Error Close() override {
    if (closed_.exchange(true)) return {};
    ::shutdown(fd_, SHUT_RDWR);  // the peer sees the end now
    ready_->Shutdown();          // the descriptor goes when the last operation lets go
    return {};
  }
  void SetReadDeadline(Clock::time_point t) override { read_deadline_.Set(t); }
  void SetWriteDeadline(Clock::time_point t) override { write_deadline_.Set(t); }
  Address LocalAddr() const override { return ends_->local; }
  Address RemoteAddr() const override { return ends_->remote; }

 private:
  // A read of nothing waits for data without consuming it: a peek of one byte,
  // and once the reactor reported the socket readable, nothing more. Not a
  // coroutine: an idle connection's reader waits here with no frame of this
  // socket's, nor of the Select's. So its first step (the peek, making the
  // wait) is taken when it is called, not when it is awaited: the reader
  // awaits it at once, as every caller does.
  Task<Result<std::size_t>> awaitReadable() {
    if (closed_) return Completed(std::unexpected(ErrClosed));
    // A read shorter than asked emptied the socket: the wait starts at once
    // rather than spend a system call on finding nothing (arming the wait looks
    // at the socket's state, so data that came meanwhile is not missed).
    if (!drained_) {
      char peek;
      ssize_t n;
      do n = ::recv(fd_, &peek, 1, MSG_PEEK | MSG_DONTWAIT);
      while (n < 0 && errno == EINTR);
      if (n >= 0) return Completed(0);  // data, or the end that the next read reports
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Completed(std::unexpected(Error::Errno("read", errno)));
    }
    drained_ = false;
    auto woken = [keep = shared_from_this()](std::variant<ReadyCase::Result, ExpiryCase::Result> r) -> Result<std::size_t> {
      if (r.index() == kExpired) return std::unexpected(ErrTimeout);
      if (keep->closed_) return std::unexpected(ErrClosed);
      return 0;
    };
    return SelectInto(std::move(woken), ReadyCase(*ready_, Readiness::kRead), read_deadline_.Expired());
  }

  Task<Result<std::size_t>> receive(asio::mutable_buffer into) {
    auto keep = shared_from_this();
    for (bool woken = false;;) {
      if (closed_) co_return std::unexpected(ErrClosed);
      // As in awaitReadable: after a short read the next one waits at once.
      if (!drained_ || woken) {
        ssize_t n = ::recv(fd_, into.data(), into.size(), MSG_DONTWAIT);
        if (n > 0) {
          drained_ = static_cast<std::size_t>(n) < into.size();
          co_return static_cast<std::size_t>(n);
        }
        if (n == 0) co_return std::unexpected(ErrEof);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(Error::Errno("read", errno));
      }
      drained_ = false;
      if ((co_await WaitReady(*ready_, Readiness::kRead, read_deadline_)).index() == kExpired) co_return std::unexpected(ErrTimeout);
      woken = true;
    }
  }

  std::shared_ptr<Readiness> ready_;
  const int fd_;
  std::shared_ptr<const Endpoints> ends_;
  std::atomic<bool> closed_{false};
  bool drained_ = false;  // the last read emptied the socket; only the reader touches it
  Deadline read_deadline_, write_deadline_;
};

class SocketListener final : public Listener, public std::enable_shared_from_this<SocketListener> {
 public:
  SocketListener(int fd, Address addr, Address remote, std::function<void()> onClose)
      : ready_(std::make_shared<Readiness>(fd)), fd_(fd), accepted_(std::make_shared<const Endpoints>(addr, std::move(remote))),
        addr_(std::move(addr)), on_close_(std::move(onClose)) {}
  ~SocketListener() override { (void)Close(); /* a second close only reports ErrClosed */ }

  Task<Result<StreamPtr>> Accept() override {
    auto keep = shared_from_this();
    for (;;) {
      if (closed_) co_return std::unexpected(ErrClosed);
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) co_return std::make_shared<Socket>(c, accepted_);
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(Error::Errno("accept", errno));
      (void)co_await Select(ReadyCase(*ready_, Readiness::kRead));  // ready, or closed: the loop sees which
    }
  }

  Error Close() override {
    std::function<void()> on_close;
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrClosed;
      closed_ = true;
      on_close = std::move(on_close_);
    }
    ::shutdown(fd_, SHUT_RDWR);
    ready_->Shutdown();
    if (on_close) on_close();
    return {};
  }
  Address Addr() const override { return addr_; }

 private:
  std::shared_ptr<Readiness> ready_;
  const int fd_;
  std::shared_ptr<const Endpoints> accepted_;  // the addresses of every accepted socket
  Address addr_;
  std::function<void()> on_close_;
  std::mutex mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

StreamPtr AdoptSocket(int fd, Address local, Address remote) {
  return std::make_shared<Socket>(fd, std::make_shared<const Endpoints>(std::move(local), std::move(remote)));
}

ListenerPtr AdoptListener(int fd, Address addr, Address remote, std::function<void()> onClose) {
  return std::make_shared<SocketListener>(fd, std::move(addr), std::move(remote), std::move(onClose));
}

}  // namespace hya
