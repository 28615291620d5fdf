// The rule that spaces out the clock-change signal of the hidden frame.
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

}  // namespace hya::watch
