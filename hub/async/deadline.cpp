#include "async/deadline.hpp"

#include "async/runtime.hpp"

namespace hya {

Deadline::Deadline() : state_(std::make_shared<State>()) {
  std::tie(state_->signal, state_->fire) = WithCancel(Context());
}

void Deadline::Set(Clock::time_point t) {
  auto s = state_;
  std::lock_guard lock(s->mu);
  ++s->generation;
  if (s->timer) s->timer->cancel();
  s->timer.reset();
  bool passed = s->signal.IsDone();
  if (t != Clock::time_point{} && t <= Clock::now()) {
    s->fire();
    return;
  }
  if (passed) std::tie(s->signal, s->fire) = WithCancel(Context());
  if (t == Clock::time_point{}) return;
  s->timer.emplace(IoExecutor(), t);
  std::weak_ptr<State> weak = s;
  s->timer->async_wait([weak, gen = s->generation](boost::system::error_code ec) {
    if (ec) return;
    auto live = weak.lock();
    if (!live) return;
    std::lock_guard lock(live->mu);
    if (live->generation == gen) live->fire();
  });
}

Context Deadline::Signal() const {
  std::lock_guard lock(state_->mu);
  return state_->signal;
}

}  // namespace hya
