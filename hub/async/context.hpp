// Cancellation contexts. A context ends once, with a reason: cancelled by its
// cancel function, past its deadline, or because its parent ended. Ending a
// context ends all its children. The default context never ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "async/error.hpp"

namespace hya {

inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

using Clock = std::chrono::steady_clock;
struct ContextState;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // Unregisters its callback when destroyed; a callback that already started runs to its end.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
    Subscription& operator=(Subscription&& o) noexcept;
    ~Subscription() { Reset(); }
    void Reset();

   private:
    friend class Context;
    Subscription(std::weak_ptr<ContextState> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
    std::weak_ptr<ContextState> state_;
    std::uint64_t id_ = 0;
  };

  Context() = default;  // never ends

  bool IsDone() const;
  // The reason the context ended (ErrCanceled, ErrDeadlineExceeded), null while it runs.
  Error Err() const;

  // Calls fn(reason) once when the context ends; at once, on this thread, if it has ended.
  [[nodiscard]] Subscription OnDone(std::function<void(Error)> fn) const;

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);

 private:
  explicit Context(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace hya
