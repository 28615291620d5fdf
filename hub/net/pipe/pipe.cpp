/*
 * Builds in-memory stream pairs, and on top of them a network of listeners keyed by name. Both
 * ends of a pair share one Shared record that holds a Direction for each way and a cancellable
 * context for each end. An End writes by offering its whole remaining buffer on an unbuffered
 * queue, then waits for the reader to say how many bytes it copied, so nothing is held between the
 * ends. Dial builds a pair, hands one end to the listener's accept queue and returns the other end
 * once Accept has taken it.
 */
#include "net/pipe/pipe.hpp"

#include <cstring>

#include "async/deadline.hpp"

namespace hya::pipe {

namespace {

// One direction of a pair: the writer offers its bytes, the reader copies what
// fits and answers how much it took.
struct Direction {
  Queue<asio::const_buffer> data{0};
  Queue<std::size_t> taken{0};
};

// Closing an end cancels its context. The peer sees that as end of stream when reading and as a
// closed pipe when writing.
struct Shared {
  Direction ab, ba;  // written by end 0, by end 1
  Context done[2];
  CancelFunc close[2];
  Shared() {
    for (int i = 0; i < 2; ++i) std::tie(done[i], close[i]) = WithCancel(Context());
  }
};

class End final : public Stream {
 public:
  End(std::shared_ptr<Shared> s, int side, Address local, Address remote)
      : s_(std::move(s)), side_(side), local_(std::move(local)), remote_(std::move(remote)) {
    int token = 0;
    // write_lock_ has one slot, so this token makes it a semaphore: Receive in Write admits one
    // writer, and TrySend at the end lets the next one in.
    write_lock_.TrySend(token);
  }
  ~End() override { (void)Close(); }  // closing twice is harmless

  Task<Result<std::size_t>> Read(asio::mutable_buffer into) override {
    // Holds a reference in the coroutine frame so the Shared record, and the references taken into
    // it below, stay valid while the read is suspended.
    auto keep = s_;
    Direction& in = side_ == 0 ? s_->ba : s_->ab;
    const Context& mine = s_->done[side_];
    const Context& peer = s_->done[1 - side_];
    // Own closure is checked before the peer's, so an end closed on both sides reads
    // ErrClosedPipe, not ErrEof.
    if (mine.IsDone()) co_return std::unexpected(ErrClosedPipe);
    if (peer.IsDone()) co_return std::unexpected(ErrEof);
    if (read_deadline_.Passed()) co_return std::unexpected(ErrTimeout);
    auto r = co_await Select(Recv(in.data), Done(mine), Done(peer), read_deadline_.Expired());
    switch (r.index()) {
      case 0: {
        auto chunk = *std::get<0>(r);
        // A 10-byte offer into a 4-byte buffer copies 4 and reports 4; the writer advances by 4
        // and offers the other 6 to the next read.
        std::size_t n = std::min(chunk.size(), into.size());
        if (n > 0) std::memcpy(into.data(), chunk.data(), n);  // a zero-byte read only waits for data
        (void)co_await in.taken.Send(n);  // false only when the writer has gone, which the next read sees
        co_return n;
      }
      case 1: co_return std::unexpected(ErrClosedPipe);
      case 2: co_return std::unexpected(ErrEof);
      default: co_return std::unexpected(ErrTimeout);
    }
  }

  Task<Result<std::size_t>> Write(asio::const_buffer data) override {
    auto keep = s_;
    Direction& out = side_ == 0 ? s_->ab : s_->ba;
    const Context& mine = s_->done[side_];
    const Context& peer = s_->done[1 - side_];
    if (mine.IsDone() || peer.IsDone()) co_return std::unexpected(ErrClosedPipe);
    if (write_deadline_.Passed()) co_return std::unexpected(ErrTimeout);
    co_await write_lock_.Receive();  // one write at a time
    std::size_t written = 0;
    Error err;
    // An empty buffer skips the loop and returns 0 without waiting for a reader.
    while (data.size() > 0) {
      auto r = co_await Select(Put(out.data, data), Done(mine), Done(peer), write_deadline_.Expired());
      if (r.index() == 0) {
        // The write lock allows only one offer from this end at a time, so the single answer on
        // taken belongs to it.
        std::size_t n = *co_await out.taken.Receive();
        data += n;
        written += n;
        continue;
      }
      // Index 3 is the write deadline; indices 1 and 2 mean one of the ends was closed. Bytes
      // already taken are counted in written but dropped when an error is returned.
      err = r.index() == 3 ? ErrTimeout : ErrClosedPipe;
      break;
    }
    int token = 0;
    // Given back on every path, so a failed write does not block later ones.
    write_lock_.TrySend(token);
    if (err) co_return std::unexpected(err);
    co_return written;
  }

  Error Close() override {
    s_->close[side_]();
    return {};
  }
  void SetReadDeadline(Clock::time_point t) override { read_deadline_.Set(t); }
  void SetWriteDeadline(Clock::time_point t) override { write_deadline_.Set(t); }
  Address LocalAddr() const override { return local_; }
  Address RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<Shared> s_;
  int side_;
  Address local_, remote_;
  Deadline read_deadline_, write_deadline_;
  Queue<int> write_lock_{1};
};

}  // namespace

std::pair<StreamPtr, StreamPtr> NewPair(Address a, Address b) {
  auto s = std::make_shared<Shared>();
  // End 0 sees a as local and b as remote; end 1 sees them swapped.
  return {std::make_shared<End>(s, 0, a, b), std::make_shared<End>(s, 1, b, a)};
}

Listener::Listener(std::shared_ptr<Network> network, std::string name)
    : network_(std::move(network)), name_(std::move(name)) {}

Task<Result<StreamPtr>> Listener::Accept() {
  auto keep = shared_from_this();
  auto conn = co_await accept_.Receive();
  // An empty receive means Close shut the queue, which wakes every pending Accept.
  if (!conn) co_return std::unexpected(ErrClosed);
  co_return std::move(*conn);
}

Error Listener::Close() {
  {
    std::lock_guard lock(mu_);
    // Only the first Close succeeds; later ones return ErrClosed.
    if (offline_) return ErrClosed;
    offline_ = true;
  }
  // Unregistered before the queue closes, so new dials find no listener and get
  // ErrAddressNotInUse.
  network_->remove(this);
  accept_.Close();
  return {};
}

Address Listener::Addr() const { return {network_->Name(), name_}; }

Result<std::shared_ptr<Listener>> Network::Listen(const std::string& name) {
  auto l = std::make_shared<Listener>(shared_from_this(), name);
  std::lock_guard lock(mu_);
  auto it = listeners_.find(name);
  // The map holds weak pointers, so a name whose listener was destroyed counts as free and is
  // overwritten.
  if (it != listeners_.end() && !it->second.expired()) return std::unexpected(ErrAddressInUse);
  listeners_[name] = l;
  return l;
}

void Network::remove(const Listener* l) {
  std::lock_guard lock(mu_);
  auto it = listeners_.find(l->name_);
  // Erases only an entry that still points at this listener, leaving one registered later under
  // the same name.
  if (it != listeners_.end() && it->second.lock().get() == l) listeners_.erase(it);
}

std::shared_ptr<Listener> Network::get(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = listeners_.find(name);
  return it == listeners_.end() ? nullptr : it->second.lock();
}

Task<Result<StreamPtr>> Network::Dial(Context ctx, std::string local, std::string remote) {
  auto l = get(remote);
  if (!l) co_return std::unexpected(ErrAddressNotInUse);
  auto [mine, theirs] = NewPair({name_, local}, {name_, remote});
  {
    std::lock_guard lock(l->mu_);
    // A listener closed after the lookup is caught here, or by its closed queue at the Put below.
    if (l->offline_) co_return std::unexpected(ErrClosed);
  }
  // The accept queue is unbuffered, so the Put completes only when an Accept receives the end;
  // until then only the context can end the wait.
  auto r = co_await Select(Put(l->accept_, theirs), Done(ctx));
  if (r.index() == 1) {
    (void)mine->Close();  // never handed out: only the context's end counts
    (void)theirs->Close();
    co_return std::unexpected(std::get<1>(r));
  }
  // False means the listener closed its queue while the dial waited.
  if (!std::get<0>(r)) co_return std::unexpected(ErrClosed);
  co_return mine;
}

std::shared_ptr<Network> NewNetwork(std::string name) { return std::make_shared<Network>(std::move(name)); }

const std::shared_ptr<Network>& Default() {
  // The pointer is never deleted, so the network is not destroyed during static destruction at
  // exit.
  static const auto* network = new std::shared_ptr<Network>(NewNetwork("in"));
  return *network;
}

}  // namespace hya::pipe
