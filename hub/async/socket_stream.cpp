#include "async/socket_stream.hpp"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "async/deadline.hpp"
#include "async/queue.hpp"

namespace hya {

namespace {

using Descriptor = asio::posix::stream_descriptor;

// Completes when a descriptor is ready to read or to write. Each direction has
// a descriptor object of its own (a dup), so withdrawing one wait never
// disturbs a wait in the other direction.
class ReadyCase {
 public:
  struct Result {};
  ReadyCase(Descriptor& d, Descriptor::wait_type type) : d_(&d), type_(type) {}
  ReadyCase(ReadyCase&& o) noexcept : d_(o.d_), type_(o.type_) {}

  std::mutex* Mutex() const { return nullptr; }
  bool TryLocked() { return false; }
  void EnlistLocked(const std::shared_ptr<detail::Waiter>&, std::size_t) {}
  void Arm(const std::shared_ptr<detail::Waiter>& w, std::size_t i) {
    armed_ = true;
    d_->async_wait(type_, [w, i](boost::system::error_code ec) {
      if (!ec && w->TryClaim()) w->Fire(i);
    });
  }
  void Withdraw() {
    if (armed_) d_->cancel();
  }
  Result TakeResult() { return {}; }

 private:
  Descriptor* d_;
  Descriptor::wait_type type_;
  bool armed_ = false;
};

class Socket final : public Stream, public std::enable_shared_from_this<Socket> {
 public:
  Socket(int fd, Address local, Address remote)
      : fd_(fd), rd_(IoExecutor(), fd), wr_(IoExecutor(), ::dup(fd)), local_(std::move(local)), remote_(std::move(remote)) {
    std::tie(closed_, close_) = WithCancel(Context());
  }
  ~Socket() override { Close(); }

  Task<Result<std::size_t>> Read(asio::mutable_buffer into) override {
    auto keep = shared_from_this();
    for (;;) {
      if (closed_.IsDone()) co_return std::unexpected(ErrClosed);
      ssize_t n = ::recv(fd_, into.data(), into.size(), MSG_DONTWAIT);
      if (n > 0 || (n == 0 && into.size() == 0)) co_return static_cast<std::size_t>(n);
      if (n == 0) co_return std::unexpected(ErrEof);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(Error::Errno("read", errno));
      if (auto e = co_await Wait(rd_, Descriptor::wait_read, read_deadline_)) co_return std::unexpected(e);
    }
  }

  Task<Result<std::size_t>> Write(asio::const_buffer data) override {
    auto keep = shared_from_this();
    std::size_t written = 0;
    while (data.size() > 0) {
      if (closed_.IsDone()) co_return std::unexpected(ErrClosed);
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        data += static_cast<std::size_t>(n);
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(Error::Errno("write", errno));
      if (auto e = co_await Wait(wr_, Descriptor::wait_write, write_deadline_)) co_return std::unexpected(e);
    }
    co_return written;
  }

  Error Close() override {
    if (closed_.IsDone()) return {};
    close_();
    ::shutdown(fd_, SHUT_RDWR);  // the peer sees the end now; descriptors go with the object
    return {};
  }
  void SetReadDeadline(Clock::time_point t) override { read_deadline_.Set(t); }
  void SetWriteDeadline(Clock::time_point t) override { write_deadline_.Set(t); }
  Address LocalAddr() const override { return local_; }
  Address RemoteAddr() const override { return remote_; }

 private:
  Task<Error> Wait(Descriptor& d, Descriptor::wait_type type, const Deadline& deadline) {
    Context expired = deadline.Signal();
    if (expired.IsDone()) co_return ErrTimeout;
    auto r = co_await Select(ReadyCase(d, type), Done(closed_), Done(expired));
    if (r.index() == 1) co_return ErrClosed;
    if (r.index() == 2) co_return ErrTimeout;
    co_return Error{};
  }

  int fd_;
  Descriptor rd_, wr_;
  Address local_, remote_;
  Context closed_;
  CancelFunc close_;
  Deadline read_deadline_, write_deadline_;
};

class SocketListener final : public Listener, public std::enable_shared_from_this<SocketListener> {
 public:
  SocketListener(int fd, Address addr, Address remote, std::function<void()> onClose)
      : fd_(fd), d_(IoExecutor(), fd), addr_(std::move(addr)), remote_(std::move(remote)), on_close_(std::move(onClose)) {
    std::tie(closed_, close_) = WithCancel(Context());
  }
  ~SocketListener() override { Close(); }

  Task<Result<StreamPtr>> Accept() override {
    auto keep = shared_from_this();
    for (;;) {
      if (closed_.IsDone()) co_return std::unexpected(ErrClosed);
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) co_return AdoptSocket(c, addr_, remote_);
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(Error::Errno("accept", errno));
      auto r = co_await Select(ReadyCase(d_, Descriptor::wait_read), Done(closed_));
      if (r.index() == 1) co_return std::unexpected(ErrClosed);
    }
  }

  Error Close() override {
    std::function<void()> on_close;
    {
      std::lock_guard lock(mu_);
      if (closed_.IsDone()) return ErrClosed;
      close_();
      on_close = std::move(on_close_);
    }
    ::shutdown(fd_, SHUT_RDWR);
    if (on_close) on_close();
    return {};
  }
  Address Addr() const override { return addr_; }

 private:
  int fd_;
  Descriptor d_;
  Address addr_, remote_;
  std::function<void()> on_close_;
  std::mutex mu_;
  Context closed_;
  CancelFunc close_;
};

}  // namespace

StreamPtr AdoptSocket(int fd, Address local, Address remote) {
  return std::make_shared<Socket>(fd, std::move(local), std::move(remote));
}

ListenerPtr AdoptListener(int fd, Address addr, Address remote, std::function<void()> onClose) {
  return std::make_shared<SocketListener>(fd, std::move(addr), std::move(remote), std::move(onClose));
}

}  // namespace hya
