#include "async/deadline.hpp"

#include "async/runtime.hpp"

namespace hya {

Deadline::Deadline() : state_(std::make_shared<State>()) {}

void Deadline::Set(Clock::time_point t) {
  std::lock_guard lock(state_->mu);
  state_->at = t;
  if (!state_->fire) return;  // nobody watches yet: the first Signal starts the timer
  if (t != Clock::time_point{} && t <= Clock::now()) {
    state_->fire();
    return;
  }
  if (state_->signal.IsDone()) std::tie(state_->signal, state_->fire) = WithCancel(Context());
  Watch(state_);
}

Context Deadline::Signal() const {
  std::lock_guard lock(state_->mu);
  if (!state_->fire) {
    std::tie(state_->signal, state_->fire) = WithCancel(Context());
    if (state_->at != Clock::time_point{} && state_->at <= Clock::now()) state_->fire();
    else Watch(state_);
  }
  return state_->signal;
}

void Deadline::Watch(const std::shared_ptr<State>& s) {
  // A timer due no later than the deadline is kept: when it fires it finds the
  // deadline moved and waits again for the rest. So a deadline pushed forward
  // on every packet costs no timer operation.
  if (s->at == Clock::time_point{} || (s->armed && s->armed_at <= s->at)) return;
  if (!s->timer) s->timer = std::make_unique<asio::steady_timer>(IoExecutor());
  s->timer->expires_at(s->at);  // a wait still pending ends as cancelled
  s->armed = true;
  s->armed_at = s->at;
  std::weak_ptr<State> weak = s;
  s->timer->async_wait([weak, gen = ++s->generation](boost::system::error_code ec) {
    if (ec) return;
    auto live = weak.lock();
    if (!live) return;
    std::lock_guard lock(live->mu);
    if (live->generation != gen) return;  // a later wait replaced this one
    live->armed = false;
    if (live->at != Clock::time_point{} && live->at <= Clock::now()) live->fire();
    else Watch(live);
  });
}

}  // namespace hya
