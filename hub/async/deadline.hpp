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
    std::optional<asio::steady_timer> timer;
    std::uint64_t generation = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace hya
