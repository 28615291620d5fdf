/*
 * Implements cancellation contexts on a shared ContextState that holds the ending error, the
 * registered callbacks, a subscription to the parent and an optional timer. End records the first
 * reason only, then runs the callbacks outside the lock. A child subscribes to its parent's OnDone
 * through a weak pointer, so the parent never keeps a child alive. WithCancel and WithDeadline
 * return the context together with a cancel function that ends it with ErrCanceled.
 */
#include "async/context.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "async/runtime.hpp"

namespace hya {

// A context's callbacks (its waiters and children) are mostly few, so they are
// kept in a vector, removed by swapping with the last; the timer exists only
// for a context with a deadline.
using Callbacks = std::vector<std::pair<std::uint64_t, std::function<void(Error)>>>;

struct ContextState {
  std::mutex mu;
  Error err;
  std::uint64_t next_id = 1;
  Callbacks callbacks;
  Context::Subscription from_parent;  // dropped with this state
  std::unique_ptr<asio::steady_timer> deadline;
};

namespace {

// Only the first reason is kept; later calls return at once. The callbacks and the parent
// subscription are moved out under the lock and used after it is released. A callback may then
// call Err or OnDone on this same state, and the Reset locks the parent's mutex while the child's
// is not held.
void End(const std::shared_ptr<ContextState>& s, const Error& reason) {
  Callbacks callbacks;
  Context::Subscription from_parent;
  {
    std::lock_guard lock(s->mu);
    if (s->err) return;
    s->err = reason;
    callbacks.swap(s->callbacks);
    from_parent = std::move(s->from_parent);
    // A cancelled timer calls its handler with an error code, which makes the handler return
    // without ending anything.
    if (s->deadline) s->deadline->cancel();
  }
  from_parent.Reset();
  for (auto& [id, fn] : callbacks) fn(reason);
}

std::shared_ptr<ContextState> NewChild(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  std::weak_ptr<ContextState> weak = s;
  // If the parent has already ended, OnDone runs this callback at once, which ends s before the
  // subscription is returned.
  auto sub = parent.OnDone([weak](Error reason) {
    if (auto live = weak.lock()) End(live, reason);
  });
  std::lock_guard lock(s->mu);
  // An already-ended child does not store the subscription, which is then dropped as this function
  // returns.
  if (!s->err) s->from_parent = std::move(sub);
  return s;
}

}  // namespace

Context::Subscription& Context::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    // Any registration this subscription already held is removed before it takes over the other
    // one.
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

void Context::Subscription::Reset() {
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    auto& cbs = s->callbacks;
    // A linear search is used because lists are expected to be short, and the found callback is
    // removed in constant time by swapping.
    auto it = std::find_if(cbs.begin(), cbs.end(), [this](const auto& cb) { return cb.first == id_; });
    if (it != cbs.end()) {
      *it = std::move(cbs.back());  // the order of callbacks does not matter
      cbs.pop_back();
    }
  }
  state_.reset();
}

bool Context::IsDone() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Context::Subscription Context::OnDone(std::function<void(Error)> fn) const {
  // A context without state never ends: fn is never called and the subscription is empty.
  if (!state_) return {};
  Error reason;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      auto id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(fn));
      return Subscription(state_, id);
    }
    reason = state_->err;
  }
  // On an ended context, fn runs at once on the caller's thread, outside the lock, and nothing is
  // registered.
  fn(reason);
  return {};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent);
  // The cancel function holds a strong reference, so the state lives as long as it does; calls
  // after the first have no effect.
  return {Context(s), [s] { End(s, ErrCanceled); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = NewChild(parent);
  std::weak_ptr<ContextState> weak = s;
  {
    std::lock_guard lock(s->mu);
    if (!s->err) {
      s->deadline = std::make_unique<asio::steady_timer>(IoExecutor(), deadline);
      // The handler holds only a weak reference, so a pending timer does not keep an otherwise
      // dropped context alive.
      s->deadline->async_wait([weak](boost::system::error_code ec) {
        if (ec) return;
        if (auto live = weak.lock()) End(live, ErrDeadlineExceeded);
      });
    }
  }
  return {Context(s), [s] { End(s, ErrCanceled); }};
}

}  // namespace hya
