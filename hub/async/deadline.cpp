#include "async/deadline.hpp"

namespace hya {

const std::shared_ptr<Deadline::State>& Deadline::state() const {
  std::call_once(made_, [this] { state_ = std::make_shared<State>(); });
  return state_;
}

void Deadline::Set(Clock::time_point t) {
  const auto& s = state();
  std::lock_guard lock(s->mu);
  s->at = t;
  if (s->waiters.empty()) return;  // the first wait starts the timer
  if (s->PassedLocked()) s->ExpireLocked();
  else Watch(s);
}

bool Deadline::Passed() const {
  const auto& s = state();
  std::lock_guard lock(s->mu);
  return s->PassedLocked();
}

void Deadline::State::ExpireLocked() {
  for (auto it = waiters.begin(); it != waiters.end();) {
    auto next = std::next(it);
    if (it->waiter->TryClaim()) {
      auto waiter = std::move(it->waiter);
      const std::size_t index = it->index;
      *it->listed = false;
      waiters.erase(it);
      waiter->Fire(index);
    }
    it = next;
  }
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
    if (live->waiters.empty()) return;  // the next wait starts the timer again
    if (live->PassedLocked()) live->ExpireLocked();
    else Watch(live);
  });
}

}  // namespace hya
