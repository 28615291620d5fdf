// The hidden frame's decisions: the rule that spaces out the clock-change
// signal, and what one timer tick does with the address-change socket.
#pragma once

#include <cstdint>

namespace hya::watch {

// Clock changes closer than kMinGapMs to the last one let through, or to the
// start, are dropped. The tick is a 32-bit millisecond counter that wraps:
// the gap is taken modulo 2^32.
class ClockChangeGate {
 public:
  static constexpr std::uint32_t kMinGapMs = 2000;
  explicit ClockChangeGate(std::uint32_t start_tick) : m_last(start_tick) {}
  // True (and now is the new reference) when now is far enough from the last.
  bool Accept(std::uint32_t now);
  std::uint32_t last() const { return m_last; }

 private:
  std::uint32_t m_last;
};

inline bool ClockChangeGate::Accept(std::uint32_t now) {
  if (static_cast<std::uint32_t>(now - m_last) < kMinGapMs) return false;
  m_last = now;
  return true;
}

// One timer tick of the address watcher. Watch has IsOpen(), Open() (a
// Windows code, 0 on success), Close() and Read(code&) giving
// Watch::Result::kNothing, kChanged or kError. A change raises once; a read
// error is logged as "GetOverlappedResult()" and the socket reopened in the
// same tick; a failed open is logged as "NotifyAddrChange()" and tried again
// at the next tick.
template <class Watch, class LogError, class Raise>
void AddressTick(Watch& watch, LogError&& log_error, Raise&& raise) {
  if (watch.IsOpen()) {
    std::uint32_t err = 0;
    switch (watch.Read(err)) {
      case Watch::Result::kChanged:
        raise();
        return;
      case Watch::Result::kNothing:
        return;
      case Watch::Result::kError:
        log_error(err, "GetOverlappedResult()");
        watch.Close();
        break;
    }
  }
  if (std::uint32_t err = watch.Open()) log_error(err, "NotifyAddrChange()");
}

}  // namespace hya::watch
