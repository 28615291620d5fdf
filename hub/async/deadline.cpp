#include "async/deadline.hpp"

#include "async/runtime.hpp"

namespace hya {

Deadline::Deadline() : state_(std::make_shared<State>()) {
  std::tie(state_->signal, state_->fire) = WithCancel(Context());
}

void Deadline::Set(Clock::time_point t) {
  std::lock_guard lock(state_->mu);
  state_->at = t;
  if (t != Clock::time_point{} && t <= Clock::now()) {
    state_->fire();
    return;
  }
  if (state_->signal.IsDone()) std::tie(state_->signal, state_->fire) = WithCancel(Context());
  // A timer due no later than t is kept: when it fires it finds the deadline
  // moved and waits again for the rest. So a deadline pushed forward on every
  // packet costs no timer operation.
  if (t == Clock::time_point{} || (state_->armed && state_->armed_at <= t)) return;
  Arm(state_, t);
}

void Deadline::Arm(const std::shared_ptr<State>& s, Clock::time_point t) {
  if (!s->timer) s->timer.emplace(IoExecutor());
  s->timer->expires_at(t);  // a wait still pending ends as cancelled
  s->armed = true;
  s->armed_at = t;
  std::weak_ptr<State> weak = s;
  s->timer->async_wait([weak, gen = ++s->generation](boost::system::error_code ec) {
    if (ec) return;
    auto live = weak.lock();
    if (!live) return;
    std::lock_guard lock(live->mu);
    if (live->generation != gen) return;  // a later Arm replaced this wait
    live->armed = false;
    if (live->at == Clock::time_point{}) return;
    if (live->at <= Clock::now()) live->fire();
    else Arm(live, live->at);
  });
}

Context Deadline::Signal() const {
  std::lock_guard lock(state_->mu);
  return state_->signal;
}

}  // namespace hya
