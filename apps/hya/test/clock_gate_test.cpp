#include "apps/hya/clock_gate.hpp"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace hya::watch {
namespace {

// Each case builds a gate from its start tick, feeds the ticks in order, and checks Accept's
// answer and, after an accepted tick, last().
TEST(ClockChangeGate, SpacesChangesByTwoSecondsAcrossTheWrap) {
  struct Case {
    const char* name;
    std::uint32_t start;
    std::vector<std::pair<std::uint32_t, bool>> ticks;  // tick, let through
  };
  // By these cases, a tick passes once it is 2000 or more after the last accepted tick, counted
  // modulo 2^32. From 0xFFFFFF00, 0x100 is 512 later and is dropped, while 0x6D0 is 2000 later and
  // passes.
  const Case cases[] = {
      {"at start", 1000, {{1000, false}, {2999, false}, {3000, true}}},
      {"three 500 ms apart", 0, {{5000, true}, {5500, false}, {6000, false}, {6999, false}, {7000, true}}},
      {"wrapped, far enough", 0xFFFFF000u, {{0x00000400u, true}}},
      {"wrapped, too close", 0xFFFFFF00u, {{0x00000100u, false}, {0x000006D0u, true}}},
      {"dropped ones do not move the reference", 0, {{3000, true}, {4999, false}, {5000, true}}},
  };
  for (const auto& c : cases) {
    ClockChangeGate gate(c.start);
    for (auto [tick, through] : c.ticks) {
      EXPECT_EQ(gate.Accept(tick), through) << c.name << " at " << tick;
      if (through) EXPECT_EQ(gate.last(), tick) << c.name;
    }
  }
}

}  // namespace
}  // namespace hya::watch
