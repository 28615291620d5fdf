// Queues of a fixed capacity between tasks, and Select, which waits on several
// queue operations, a context and a timer at once and completes exactly one.
//
// Capacity 0 is a rendezvous: a send completes only when a receiver takes the
// item. Close lets buffered items drain; after that receivers get nullopt and
// senders false. A waiting operation is one Waiter shared by every queue it is
// listed on; whoever claims it first (a queue handing over an item, a closer,
// the context or the timer) completes it, and the hand-over happens under the
// same queue lock as the claim, so an operation that loses the race loses no item.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/context.hpp"
#include "async/runtime.hpp"

namespace hya {

namespace detail {

class Waiter {
 public:
  virtual ~Waiter() = default;
  bool TryClaim() noexcept {
    bool expected = false;
    return claimed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
  // Called once, by the party whose TryClaim succeeded, after it stored the result.
  virtual void Fire(std::size_t index) = 0;
  // As Fire, but the waiting task goes on on this thread before the call
  // returns, with no hand-over: only for a caller that holds no lock and runs on
  // the waiter's executor (a reactor's completion).
  virtual void FireHere(std::size_t index) { Fire(index); }

 private:
  std::atomic<bool> claimed_{false};
};

std::size_t RandomStart(std::size_t n);

}  // namespace detail

template <class T>
class RecvCase;
template <class T>
class SendCase;

template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : cap_(capacity) {}
  // The owner closes the queue and lets its waiters finish before destroying it.
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // False when the queue is closed.
  Task<bool> Send(T item);
  // nullopt when the queue is closed and drained.
  Task<std::optional<T>> Receive();

  // Sends without waiting; the item is moved from only when it was taken.
  bool TrySend(T& item) {
    std::lock_guard lock(mu_);
    return OfferLocked(item) == Status::kDone;
  }
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    std::optional<T> out;
    TakeLocked(out);
    return out;
  }

  void Close();
  std::size_t Capacity() const { return cap_; }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return buf_ ? buf_->size() : 0;
  }

 private:
  friend class RecvCase<T>;
  friend class SendCase<T>;
  enum class Status { kDone, kClosed, kNotReady };

  struct Taker {
    std::shared_ptr<detail::Waiter> waiter;
    std::size_t index;
    std::optional<T>* slot;
    bool* listed;
  };
  struct Giver {
    std::shared_ptr<detail::Waiter> waiter;
    std::size_t index;
    T* item;
    bool* sent;
    bool* listed;
  };

  // Hands item to a waiting receiver or buffers it.
  Status OfferLocked(T& item) {
    if (closed_) return Status::kClosed;
    for (auto it = takers_.begin(); it != takers_.end(); ++it) {
      if (!it->waiter->TryClaim()) continue;  // completed elsewhere, delisting soon
      *it->slot = std::move(item);
      Finish(takers_, it);
      return Status::kDone;
    }
    if ((buf_ ? buf_->size() : 0) < cap_) {
      if (!buf_) buf_ = std::make_unique<std::deque<T>>();
      buf_->push_back(std::move(item));
      return Status::kDone;
    }
    return Status::kNotReady;
  }

  // Takes the oldest item: from the buffer (refilling it from a waiting sender)
  // or, for capacity 0, straight from a waiting sender.
  Status TakeLocked(std::optional<T>& out) {
    if (buf_ && !buf_->empty()) {
      out = std::move(buf_->front());
      buf_->pop_front();
      for (auto it = givers_.begin(); it != givers_.end(); ++it) {
        if (!it->waiter->TryClaim()) continue;
        buf_->push_back(std::move(*it->item));
        *it->sent = true;
        Finish(givers_, it);
        break;
      }
      return Status::kDone;
    }
    for (auto it = givers_.begin(); it != givers_.end(); ++it) {
      if (!it->waiter->TryClaim()) continue;
      out = std::move(*it->item);
      *it->sent = true;
      Finish(givers_, it);
      return Status::kDone;
    }
    return closed_ ? Status::kClosed : Status::kNotReady;
  }

  template <class List>
  static void Finish(List& list, typename List::iterator it) {
    auto waiter = std::move(it->waiter);
    auto index = it->index;
    *it->listed = false;
    list.erase(it);
    waiter->Fire(index);
  }

  mutable std::mutex mu_;
  const std::size_t cap_;
  bool closed_ = false;
  // Made when the first item is buffered: a queue that never held one (an idle
  // client's) costs no storage; once made it stays, so a busy queue allocates once.
  std::unique_ptr<std::deque<T>> buf_;
  std::list<Taker> takers_;
  std::list<Giver> givers_;
};

// Receives from a queue: the result is the item, or nullopt once the queue is closed and drained.
template <class T>
class RecvCase {
 public:
  using Result = std::optional<T>;
  explicit RecvCase(Queue<T>& q) : q_(&q) {}
  RecvCase(RecvCase&& o) noexcept : q_(o.q_), slot_(std::move(o.slot_)) {}

  std::mutex* Mutex() const { return &q_->mu_; }
  bool TryLocked() { return q_->TakeLocked(slot_) != Queue<T>::Status::kNotReady; }
  void EnlistLocked(std::shared_ptr<detail::Waiter> w, std::size_t i) {
    pos_ = q_->takers_.insert(q_->takers_.end(), {std::move(w), i, &slot_, &listed_});
    listed_ = true;
  }
  void Arm(const std::shared_ptr<detail::Waiter>&, std::size_t) {}
  void Withdraw() {
    std::lock_guard lock(q_->mu_);
    if (listed_) q_->takers_.erase(pos_);
    listed_ = false;
  }
  Result TakeResult() { return std::move(slot_); }

 private:
  Queue<T>* q_;
  std::optional<T> slot_;
  typename std::list<typename Queue<T>::Taker>::iterator pos_;
  bool listed_ = false;
};

// Sends to a queue: the result is true once the item was taken, false when the queue is closed.
template <class T>
class SendCase {
 public:
  using Result = bool;
  SendCase(Queue<T>& q, T item) : q_(&q), item_(std::move(item)) {}
  SendCase(SendCase&& o) noexcept : q_(o.q_), item_(std::move(o.item_)), sent_(o.sent_) {}

  std::mutex* Mutex() const { return &q_->mu_; }
  bool TryLocked() {
    auto s = q_->OfferLocked(item_);
    sent_ = s == Queue<T>::Status::kDone;
    return s != Queue<T>::Status::kNotReady;
  }
  void EnlistLocked(std::shared_ptr<detail::Waiter> w, std::size_t i) {
    pos_ = q_->givers_.insert(q_->givers_.end(), {std::move(w), i, &item_, &sent_, &listed_});
    listed_ = true;
  }
  void Arm(const std::shared_ptr<detail::Waiter>&, std::size_t) {}
  void Withdraw() {
    std::lock_guard lock(q_->mu_);
    if (listed_) q_->givers_.erase(pos_);
    listed_ = false;
  }
  Result TakeResult() { return sent_; }

 private:
  Queue<T>* q_;
  T item_;
  bool sent_ = false;
  typename std::list<typename Queue<T>::Giver>::iterator pos_;
  bool listed_ = false;
};

// Completes when the context ends; the result is its reason.
class DoneCase {
 public:
  using Result = Error;
  explicit DoneCase(Context ctx) : ctx_(std::move(ctx)) {}
  DoneCase(DoneCase&& o) noexcept : ctx_(std::move(o.ctx_)), reason_(std::move(o.reason_)) {}

  std::mutex* Mutex() const { return nullptr; }
  bool TryLocked() {
    reason_ = ctx_.Err();
    return static_cast<bool>(reason_);
  }
  void EnlistLocked(const std::shared_ptr<detail::Waiter>&, std::size_t) {}
  void Arm(const std::shared_ptr<detail::Waiter>& w, std::size_t i) {
    sub_ = ctx_.OnDone([this, w, i](Error reason) {
      if (!w->TryClaim()) return;
      reason_ = std::move(reason);
      w->Fire(i);
    });
  }
  void Withdraw() { sub_.Reset(); }
  Result TakeResult() { return std::move(reason_); }

 private:
  Context ctx_;
  Error reason_;
  Context::Subscription sub_;
};

// Completes at a point in time.
class TimerCase {
 public:
  struct Result {};
  explicit TimerCase(Clock::time_point at) : at_(at) {}
  TimerCase(TimerCase&& o) noexcept : at_(o.at_) {}

  std::mutex* Mutex() const { return nullptr; }
  bool TryLocked() { return Clock::now() >= at_; }
  void EnlistLocked(const std::shared_ptr<detail::Waiter>&, std::size_t) {}
  void Arm(const std::shared_ptr<detail::Waiter>& w, std::size_t i) {
    if (at_ == Clock::time_point::max()) return;  // never
    timer_.emplace(IoExecutor(), at_);
    timer_->async_wait([w, i](boost::system::error_code ec) {
      if (!ec && w->TryClaim()) w->Fire(i);
    });
  }
  void Withdraw() {
    if (timer_) timer_->cancel();
  }
  Result TakeResult() { return {}; }

 private:
  Clock::time_point at_;
  std::optional<asio::steady_timer> timer_;
};

template <class T>
RecvCase<T> Recv(Queue<T>& q) {
  return RecvCase<T>(q);
}
template <class T, class U>
SendCase<T> Put(Queue<T>& q, U&& item) {
  return SendCase<T>(q, T(std::forward<U>(item)));
}
inline DoneCase Done(const Context& ctx) { return DoneCase(ctx); }
inline TimerCase At(Clock::time_point t) { return TimerCase(t); }
inline TimerCase After(Clock::duration d) { return TimerCase(Clock::now() + d); }

namespace detail {

// Locks the distinct queue mutexes of a set of cases in address order.
template <std::size_t N>
class CaseLocks {
 public:
  explicit CaseLocks(std::array<std::mutex*, N> mus) : mus_(mus) {
    std::sort(mus_.begin(), mus_.end());
    end_ = std::unique(mus_.begin(), mus_.end()) - mus_.begin();
    for (std::size_t i = 0; i < end_; ++i)
      if (mus_[i]) mus_[i]->lock();
  }
  ~CaseLocks() {
    for (std::size_t i = end_; i-- > 0;)
      if (mus_[i]) mus_[i]->unlock();
  }
  CaseLocks(const CaseLocks&) = delete;

 private:
  std::array<std::mutex*, N> mus_;
  std::size_t end_;
};

template <class... Cases>
struct CaseSet {
  using Tuple = std::tuple<Cases...>;
  using Result = std::variant<typename Cases::Result...>;
  static constexpr std::size_t N = sizeof...(Cases);
  using Seq = std::index_sequence_for<Cases...>;

  static std::array<std::mutex*, N> Mutexes(Tuple& t) {
    return std::apply([](auto&... c) { return std::array<std::mutex*, N>{c.Mutex()...}; }, t);
  }

  // Tries the cases from a random one on, so that none is favoured; returns the first ready.
  static std::optional<std::size_t> TryAny(Tuple& t) {
    static constexpr auto tries = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<bool (*)(Tuple&), N>{[](Tuple& x) { return std::get<I>(x).TryLocked(); }...};
    }(Seq{});
    const std::size_t start = N > 1 ? RandomStart(N) : 0;
    for (std::size_t k = 0; k < N; ++k) {
      std::size_t i = (start + k) % N;
      if (tries[i](t)) return i;
    }
    return std::nullopt;
  }

  static Result Take(Tuple& t, std::size_t i) {
    static constexpr auto takes = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<Result (*)(Tuple&), N>{
          [](Tuple& x) { return Result(std::in_place_index<I>, std::get<I>(x).TakeResult()); }...};
    }(Seq{});
    return takes[i](t);
  }
};

// Hands a Select's result over as it is.
struct AsIs {
  template <class R>
  R operator()(R&& r) const {
    return std::forward<R>(r);
  }
};

// A waiting Select: made with its cases, started with the awaiting task's
// handler. The pool's own work keeps the reactor running while it waits, and
// the task's executor is the handler's (an awaiting task's is in its frame), so
// the operation holds neither a work guard nor an executor of its own.
template <class Handler, class Map, class... Cases>
class SelectOp final : public Waiter, public std::enable_shared_from_this<SelectOp<Handler, Map, Cases...>> {
  using Set = CaseSet<Cases...>;

 public:
  SelectOp(Map map, typename Set::Tuple cases) : map_(std::move(map)), cases_(std::move(cases)) {}

  void Start(Handler h) {
    handler_.emplace(std::move(h));
    // A case may fire while the others are still being armed: the completion
    // waits for the end of the setup (however it ends) before it withdraws them.
    struct SetUp {
      std::atomic<bool>& done;
      ~SetUp() {
        done.store(true, std::memory_order_release);
        done.notify_all();
      }
    } set_up{set_up_};
    CaseLocks<Set::N> locks(Set::Mutexes(cases_));
    if (auto i = Set::TryAny(cases_)) {
      TryClaim();
      Fire(*i);
      return;
    }
    auto self = this->shared_from_this();
    std::apply([&](auto&... c) {
      std::size_t i = 0;
      (c.EnlistLocked(self, i++), ...);
      i = 0;
      (c.Arm(self, i++), ...);
    }, cases_);
  }

  void Fire(std::size_t index) override {
    fired_ = index;
    auto ex = asio::get_associated_executor(*handler_, IoExecutor());
    asio::post(ex, [self = this->shared_from_this()] { self->Complete(); });
  }
  void FireHere(std::size_t index) override {
    fired_ = index;
    Complete();
  }

 private:
  void Complete() {
    set_up_.wait(false, std::memory_order_acquire);
    std::apply([](auto&... c) { (c.Withdraw(), ...); }, cases_);
    auto result = map_(Set::Take(cases_, fired_));
    auto handler = std::move(*handler_);
    handler_.reset();
    std::move(handler)(std::move(result));
  }

  std::optional<Handler> handler_;
  [[no_unique_address]] Map map_;
  typename Set::Tuple cases_;
  std::size_t fired_ = 0;
  std::atomic<bool> set_up_{false};
};

// The handler that an awaiting task's wait for a result of type R completes.
template <class R>
using AwaitHandler = typename asio::async_result<std::decay_t<decltype(asio::use_awaitable)>, void(R)>::handler_type;

}  // namespace detail

// Waits until one of the cases is ready, completes that one only, and returns its
// result at the case's index in the variant.
template <class... Cases>
Task<std::variant<typename Cases::Result...>> Select(Cases... cases) {
  using Set = detail::CaseSet<Cases...>;
  typename Set::Tuple set(std::move(cases)...);
  {
    detail::CaseLocks<Set::N> locks(Set::Mutexes(set));
    if (auto i = Set::TryAny(set)) co_return Set::Take(set, *i);
  }
  using Handler = detail::AwaitHandler<typename Set::Result>;
  auto initiate = [](Handler handler, typename Set::Tuple* pending) {
    using Op = detail::SelectOp<Handler, detail::AsIs, Cases...>;
    std::make_shared<Op>(detail::AsIs{}, std::move(*pending))->Start(std::move(handler));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(typename Set::Result)>(
      initiate, asio::use_awaitable, &set);
}

// As Select, with the result turned into what map returns, in the completion;
// and no coroutine frame of its own: the wait holds the operation (made here,
// with the cases and map) and the initiation's frame, which holds only a
// pointer to it (a socket's wait for readability, which an idle connection's
// reader sits in). Unlike Select it always makes the operation, so it suits
// waits whose fast path the caller has tried already.
template <class Map, class... Cases>
auto SelectInto(Map map, Cases... cases) -> Task<std::invoke_result_t<Map&, std::variant<typename Cases::Result...>>> {
  using Set = detail::CaseSet<Cases...>;
  using R = std::invoke_result_t<Map&, typename Set::Result>;
  using Handler = detail::AwaitHandler<R>;
  using Op = detail::SelectOp<Handler, Map, Cases...>;
  auto initiate = [](Handler handler, std::shared_ptr<Op> op) { op->Start(std::move(handler)); };
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      initiate, asio::use_awaitable, std::make_shared<Op>(std::move(map), typename Set::Tuple(std::move(cases)...)));
}

template <class T>
Task<bool> Queue<T>::Send(T item) {
  auto r = co_await Select(SendCase<T>(*this, std::move(item)));
  co_return std::get<0>(r);
}

template <class T>
Task<std::optional<T>> Queue<T>::Receive() {
  auto r = co_await Select(RecvCase<T>(*this));
  co_return std::move(std::get<0>(r));
}

template <class T>
void Queue<T>::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  for (auto it = takers_.begin(); it != takers_.end();) {
    auto next = std::next(it);
    if (it->waiter->TryClaim()) Finish(takers_, it);
    it = next;
  }
  for (auto it = givers_.begin(); it != givers_.end();) {
    auto next = std::next(it);
    if (it->waiter->TryClaim()) Finish(givers_, it);  // *sent stays false
    it = next;
  }
}

}  // namespace hya
