#include "log/batch.hpp"

namespace hya::log {

Batcher::Batcher(Sink sink, Clock::duration delay)
    : sink_(std::move(sink)), delay_(delay), lastWrite_(Clock::now() - delay), flusher_([this] { Run(); }) {}

bool Batcher::Admit(std::unique_lock<std::mutex>& lock) {
  done_.wait(lock, [this] { return finishing_ || !writing_ || pending_.size() < kMaxPending; });
  return !finishing_;
}

void Batcher::Appended(std::unique_lock<std::mutex>& lock, std::size_t before) {
  accepted_ += pending_.size() - before;
  if (pending_.size() == before) return;  // nothing new
  const auto now = Clock::now();
  if (before == 0) firstPending_ = now;
  if (auto hold = hold_.load(std::memory_order_acquire); hold && hold()) {
    if (before == 0) held_ = true;
    if (now - firstPending_ < delay_ && pending_.size() < kMaxHeld) return;  // Release writes them
    WriteHeld(lock, now);
    return;
  }
  WriteOrPace(lock, now);
}

void Batcher::WriteOrPace(std::unique_lock<std::mutex>& lock, Clock::time_point now) {
  held_ = false;
  if (!writing_ && now - lastWrite_ >= delay_) {
    WritePending(lock, now);  // a quiet sink: no reason to wait
    return;
  }
  if (idle_) wake_.notify_one();  // a busy flusher comes back for it by itself
}

void Batcher::Release() {
  std::unique_lock lock(mu_);
  if (pending_.empty() || finishing_) return;
  WriteOrPace(lock, Clock::now());
}

void Batcher::WriteHeld(std::unique_lock<std::mutex>& lock, Clock::time_point now) {
  held_ = false;
  if (!writing_) WritePending(lock, now);
  else if (idle_) wake_.notify_one();  // after the write that runs now
}

void Batcher::WritePending(std::unique_lock<std::mutex>& lock, Clock::time_point now) {
  writing_ = true;
  lastWrite_ = now;
  outgoing_.swap(pending_);
  held_ = false;
  lock.unlock();
  sink_(outgoing_);
  const std::size_t n = outgoing_.size();
  outgoing_.clear();
  lock.lock();
  writing_ = false;
  written_ += n;
  done_.notify_all();
}

void Batcher::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    idle_ = true;
    wake_.wait(lock, [this] { return finishing_ || (!pending_.empty() && !held_); });
    idle_ = false;
    // While lines keep coming, one write each delay: the flusher sleeps until the
    // next one is due (a flush or the end cuts that short), so a busy sink costs
    // one wake-up per write and the lines that came meanwhile share it.
    for (;;) {
      done_.wait(lock, [this] { return !writing_; });  // a caller's own write
      const auto due = lastWrite_ + delay_;
      if (!finishing_ && flushWaiters_ == 0 && Clock::now() < due) {
        wake_.wait_until(lock, due, [this] { return finishing_ || flushWaiters_ > 0; });
        continue;
      }
      if (pending_.empty()) break;
      WritePending(lock, Clock::now());
    }
    if (finishing_) return;
  }
}

void Batcher::Flush() {
  std::unique_lock lock(mu_);
  const std::uint64_t target = accepted_;
  if (written_ >= target) return;
  ++flushWaiters_;
  held_ = false;  // held lines go now too
  wake_.notify_one();
  done_.wait(lock, [&] { return written_ >= target; });
  --flushWaiters_;
}

void Batcher::Finish(std::string_view lastText) {
  {
    std::lock_guard lock(mu_);
    if (finishing_) return;
    pending_.append(lastText);
    accepted_ += lastText.size();
    finishing_ = true;
    wake_.notify_one();
    done_.notify_all();  // callers waiting for room give up
  }
  flusher_.join();
}

}  // namespace hya::log
