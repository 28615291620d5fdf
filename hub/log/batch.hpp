// Whole lines handed to a sink in batches: many lines in one write under load,
// a line at once when the sink has been quiet.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace hya::log {

// Lines are kept in order, whole, and never dropped before Finish. A line that
// comes when nothing was written for `delay` is written at once by the caller;
// later ones wait at most `delay` for the batcher's own thread, which writes
// everything pending in one call. Each sink call gets whole lines only (plus,
// last of all, the text given to Finish). Sink calls never overlap.
//
// Lines can also be held for a caller that knows when its burst of lines ends:
// while hold() is true on the appending thread, its lines wait for Release()
// (the end of the burst) and neither are written nor wake the batcher's thread,
// unless the oldest of them has waited `delay` or they grew large. Released,
// they go as any line does: at once after a quiet spell, else with the next
// write of the batcher's thread, so bursts that follow each other closely
// share one write each `delay`.
class Batcher {
 public:
  using Sink = std::function<void(std::string_view)>;
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kDelay = std::chrono::milliseconds(1);
  // Callers wait while this much is pending and the sink is busy.
  static constexpr std::size_t kMaxPending = 1 << 20;
  // Held lines are written once this much is pending.
  static constexpr std::size_t kMaxHeld = 64 * 1024;

  explicit Batcher(Sink sink, Clock::duration delay = kDelay);
  ~Batcher() { Finish({}); }
  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;

  // fill(std::string&) appends whole lines to the pending text; after Finish it is not called.
  template <class Fill>
  void Append(Fill&& fill) {
    std::unique_lock lock(mu_);
    if (!Admit(lock)) return;
    const std::size_t before = pending_.size();
    fill(pending_);
    Appended(lock, before);
  }
  void Add(std::string_view lines) {
    Append([lines](std::string& out) { out.append(lines); });
  }
  // Lines appended while hold() is true are held (see above); hold is called
  // on the appending thread. Null: nothing is held.
  void HoldWhile(bool (*hold)()) { hold_.store(hold, std::memory_order_release); }
  // The caller's burst ended: its held lines go as any line does (see above).
  void Release();
  // Returns once everything appended so far has gone to the sink.
  void Flush();
  // Writes what is pending, then lastText, and stops: later lines are dropped.
  void Finish(std::string_view lastText);

 private:
  bool Admit(std::unique_lock<std::mutex>& lock);
  void Appended(std::unique_lock<std::mutex>& lock, std::size_t before);
  // Hands all pending text to the sink; called with the lock held and no write running.
  void WritePending(std::unique_lock<std::mutex>& lock, Clock::time_point now);
  // Held lines are to go now: written here, or by the flusher after a write that is running.
  void WriteHeld(std::unique_lock<std::mutex>& lock, Clock::time_point now);
  // Pending lines are written here when the sink has been quiet for the delay, else by the flusher.
  void WriteOrPace(std::unique_lock<std::mutex>& lock, Clock::time_point now);
  void Run();

  const Sink sink_;
  const Clock::duration delay_;
  std::mutex mu_;
  std::condition_variable wake_;  // the flusher: there is work, or a flush or the end is asked for
  std::condition_variable done_;  // the flusher, Flush and full-buffer waiters: a write ended
  std::string pending_;
  std::string outgoing_;  // the batch being written; only its writer touches it
  bool writing_ = false;
  bool finishing_ = false;
  bool held_ = false;  // every pending line is held: the flusher leaves them to Release
  bool idle_ = false;  // the flusher waits for a first line; it needs a wake-up
  int flushWaiters_ = 0;
  std::uint64_t accepted_ = 0, written_ = 0;  // bytes
  Clock::time_point lastWrite_;
  Clock::time_point firstPending_;  // when the oldest pending line came
  std::atomic<bool (*)()> hold_{nullptr};
  std::jthread flusher_;  // last: it runs on everything above
};

}  // namespace hya::log
