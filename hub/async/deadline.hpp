// A deadline that waiting operations can watch: a Select on Expired() completes
// when the deadline passes. Moving the deadline applies to operations already
// waiting: moved into the past it ends them; moved later, or cleared, it lets
// them wait on; an operation that starts after a move sees the new deadline.
#pragma once

#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "async/queue.hpp"
#include "async/runtime.hpp"

namespace hya {

class ExpiryCase;

class Deadline {
 public:
  // Clock::time_point{} clears the deadline.
  void Set(Clock::time_point t);
  // The deadline is set and has passed.
  bool Passed() const;
  // A Select case that completes when the deadline passes.
  ExpiryCase Expired() const;

 private:
  friend class ExpiryCase;
  struct Entry {
    std::shared_ptr<detail::Waiter> waiter;
    std::size_t index;
    bool* listed;
  };
  // Made when the deadline is first set or watched, and the timer when an
  // operation first waits on it: a deadline that nobody uses (most streams'
  // write deadline) costs nothing, and one that nobody waits on costs no timer.
  struct State {
    std::mutex mu;
    Clock::time_point at;  // the deadline; {} for none
    std::list<Entry> waiters;
    std::unique_ptr<asio::steady_timer> timer;
    bool armed = false;            // a wait of the timer is pending...
    Clock::time_point armed_at;    // ...due then
    std::uint64_t generation = 0;  // of the pending wait

    bool PassedLocked() const { return at != Clock::time_point{} && at <= Clock::now(); }
    // Ends every waiting operation (mu held).
    void ExpireLocked();
  };
  // Makes sure the timer fires by s->at while operations wait (s->mu held).
  static void Watch(const std::shared_ptr<State>& s);
  const std::shared_ptr<State>& state() const;
  mutable std::once_flag made_;
  mutable std::shared_ptr<State> state_;
};

// Completes when a deadline passes.
class ExpiryCase {
 public:
  struct Result {};
  explicit ExpiryCase(std::shared_ptr<Deadline::State> s) : s_(std::move(s)) {}
  ExpiryCase(ExpiryCase&& o) noexcept : s_(std::move(o.s_)) {}

  std::mutex* Mutex() const { return &s_->mu; }
  bool TryLocked() { return s_->PassedLocked(); }
  void EnlistLocked(const std::shared_ptr<detail::Waiter>& w, std::size_t i) {
    pos_ = s_->waiters.insert(s_->waiters.end(), {w, i, &listed_});
    listed_ = true;
    Deadline::Watch(s_);
  }
  void Arm(const std::shared_ptr<detail::Waiter>&, std::size_t) {}
  void Withdraw() {
    std::lock_guard lock(s_->mu);
    if (listed_) s_->waiters.erase(pos_);
    listed_ = false;
  }
  Result TakeResult() { return {}; }

 private:
  std::shared_ptr<Deadline::State> s_;
  std::list<Deadline::Entry>::iterator pos_;
  bool listed_ = false;
};

inline ExpiryCase Deadline::Expired() const { return ExpiryCase(state()); }

}  // namespace hya
