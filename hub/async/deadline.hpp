// A deadline that waiting operations can watch: Signal() ends when the
// deadline passes. Moving the deadline applies to operations already waiting:
// a deadline that has not passed keeps its signal; one that has passed gets a
// fresh signal when it is moved into the future or cleared.
#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "async/context.hpp"
#include "async/runtime.hpp"

namespace hya {

class Deadline {
 public:
  // Clock::time_point{} clears the deadline.
  void Set(Clock::time_point t);
  Context Signal() const;

 private:
  // The state is made when the deadline is first set or watched, and the
  // signal and the timer when an operation first watches it: a deadline that
  // nobody uses (most streams' write deadline) costs nothing, and one that
  // nobody waits on costs no context and no timer.
  struct State {
    std::mutex mu;
    Clock::time_point at;  // the deadline; {} for none
    Context signal;
    CancelFunc fire;       // empty until the first Signal
    std::unique_ptr<asio::steady_timer> timer;
    bool armed = false;            // a wait of the timer is pending...
    Clock::time_point armed_at;    // ...due then
    std::uint64_t generation = 0;  // of the pending wait
  };
  // Makes sure the timer fires by s->at (s->mu held, the signal made).
  static void Watch(const std::shared_ptr<State>& s);
  const std::shared_ptr<State>& state() const;
  mutable std::once_flag made_;
  mutable std::shared_ptr<State> state_;
};

}  // namespace hya
