// The stop flag: set once by whoever ends the program (the service control
// handler, the service body on a fatal error, the main dialog's real exit);
// every long-running loop tests it, and waits on it end early when it is set.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace hya::notifier {

class StopFlag {
 public:
  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  void Set();
  // Waits up to timeout; true when the flag is set (at once or meanwhile).
  bool WaitFor(std::chrono::milliseconds timeout) const;

 private:
  std::atomic<bool> set_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
};

// The process-wide flag.
StopFlag& ProcessStopFlag();

}  // namespace hya::notifier
