// A deadline that waiting operations can watch: Signal() ends when the
// deadline passes. Moving the deadline applies to operations already waiting:
// a deadline that has not passed keeps its signal; one that has passed gets a
// fresh signal when it is moved into the future or cleared.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "async/context.hpp"
#include "async/runtime.hpp"

namespace hya {

class Deadline {
 public:
  Deadline();
  // Clock::time_point{} clears the deadline.
  void Set(Clock::time_point t);
  Context Signal() const;

 private:
  struct State {
    std::mutex mu;
    Context signal;
    CancelFunc fire;
    Clock::time_point at;  // the deadline; {} for none
    std::optional<asio::steady_timer> timer;
    bool armed = false;          // a wait of the timer is pending...
    Clock::time_point armed_at;  // ...due then
    std::uint64_t generation = 0;  // of the pending wait
  };
  // Starts the timer's wait for t (s->mu held).
  static void Arm(const std::shared_ptr<State>& s, Clock::time_point t);
  std::shared_ptr<State> state_;
};

}  // namespace hya
