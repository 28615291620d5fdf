// A clock for tests whose time moves only when told: Advance, or a Sleep,
// which returns at once after moving the time by its length. Loops that
// sleep between tries thus run through minutes of their time in no time.
#pragma once

#include <atomic>
#include <cstdint>

#include "apps/notifier/common/clock.hpp"

namespace hya::notifier::testing {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t start_ms = 0) : now_ms_(start_ms) {}
  std::uint64_t NowMs() override { return now_ms_.load(); }
  void Sleep(std::uint32_t ms, const StopFlag&) override { Advance(ms); }
  void Advance(std::uint64_t ms) { now_ms_.fetch_add(ms); }

 private:
  std::atomic<std::uint64_t> now_ms_;
};

}  // namespace hya::notifier::testing
