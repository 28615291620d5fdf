// The clock and the sleeps of the notifier's loops, injectable so that tests
// can run the 30-second and 8-second paths at once.
#pragma once

#include <cstdint>

#include "apps/notifier/common/stop.hpp"

namespace hya::notifier {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds of a monotonic tick count.
  virtual std::uint64_t NowMs() = 0;
  // Sleeps ms, or less when stop is set meanwhile.
  virtual void Sleep(std::uint32_t ms, const StopFlag& stop) = 0;
};

// The steady clock and real sleeps.
Clock& SystemClock();

// The waits of the loops, as the program keeps them.
struct Waits {
  std::uint32_t agent_client_ms = 8000;   // the agent thread's wait for an agent
  std::uint32_t ui_client_ms = 5000;      // the accept loop's wait for a tray program
  std::uint32_t accept_retry_ms = 100;    // after a wait for a tray program that did not connect one
  std::uint32_t connect_ms = 1000;        // the tray's wait for the UI pipe
  std::uint32_t retry_ms = 1000;          // the tray's sleep between tries and between empty reads
  std::uint32_t stale_ms = 30000;         // silence after which the tray shows the unknown state
};

}  // namespace hya::notifier
