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
  StopFlag();
  ~StopFlag();
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;

  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  void Set();
  // Waits up to timeout; true when the flag is set (at once or meanwhile).
  bool WaitFor(std::chrono::milliseconds timeout) const;
  // A descriptor that becomes readable, and stays so, once the flag is set:
  // for waits on descriptors (poll) that are to end with it.
  int WakeFd() const { return wake_fd_; }

 private:
  std::atomic<bool> set_{false};
  int wake_fd_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
};

// The process-wide flag.
StopFlag& ProcessStopFlag();

}  // namespace hya::notifier
