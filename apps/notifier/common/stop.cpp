/*
 * Implements the stop flag and the steady clock. Set stores the flag under the mutex, wakes
 * condition waiters, then writes the eventfd so poll-based waits end too. SystemClock sleeps by
 * waiting on the flag, so a stop cuts any sleep short.
 */
#include "apps/notifier/common/clock.hpp"
#include "apps/notifier/common/stop.hpp"

#include <chrono>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>
#include <thread>

namespace hya::notifier {

StopFlag::StopFlag() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopFlag::~StopFlag() {
  if (wake_fd_ >= 0) close(wake_fd_);
}

void StopFlag::Set() {
  {
    std::lock_guard lock(mutex_);
    // Storing under the mutex keeps a waiter from testing the flag just before it changes and then
    // missing the notify.
    set_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
  // If eventfd failed the descriptor is -1, and only the condition variable wakes waiters.
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }
}

bool StopFlag::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return IsSet(); });
}

StopFlag& ProcessStopFlag() {
  static StopFlag* flag = new StopFlag;  // read by threads that may outlive main's statics
  return *flag;
}

namespace {

class SteadyClock final : public Clock {
 public:
  std::uint64_t NowMs() override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  void Sleep(std::uint32_t ms, const StopFlag& stop) override { (void)stop.WaitFor(std::chrono::milliseconds(ms)); }
};

}  // namespace

Clock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace hya::notifier
