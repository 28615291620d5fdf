#include "async/deadline.hpp"

#include "async/runtime.hpp"

namespace hya {

const std::shared_ptr<Deadline::State>& Deadline::state() const {
  std::call_once(made_, [this] { state_ = std::make_shared<State>(); });
  return state_;
}

void Deadline::Set(Clock::time_point t) {
  const auto& s = state();
  std::lock_guard lock(s->mu);
  s->at = t;
  if (!s->fire) return;  // nobody watches yet: the first Signal starts the timer
  if (t != Clock::time_point{} && t <= Clock::now()) {
    s->fire();
    return;
  }
  if (s->signal.IsDone()) std::tie(s->signal, s->fire) = WithCancel(Context());
  Watch(s);
}

Context Deadline::Signal() const {
  const auto& s = state();
  std::lock_guard lock(s->mu);
  if (!s->fire) {
    std::tie(s->signal, s->fire) = WithCancel(Context());
    if (s->at != Clock::time_point{} && s->at <= Clock::now()) s->fire();
    else Watch(s);
  }
  return s->signal;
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
