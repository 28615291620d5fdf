/*
 * Table-driven tests of the two rules in watch_rules.hpp. ClockChangeGate is fed tick sequences,
 * including ones across the 32-bit wrap. AddressTick is run against a scripted watch whose call
 * trace, logged errors and raise count are compared with each case.
 */
#include "apps/hya/watch_rules.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace hya::watch {
namespace {

// Gaps are unsigned 32-bit differences. In "wrapped, too close", 0x100 minus 0xFFFFFF00 is 512, so
// it is dropped, while 0x6D0 minus 0xFFFFFF00 is exactly 2000, so it is let through.
TEST(ClockChangeGate, SpacesChangesByTwoSecondsAcrossTheWrap) {
  struct Case {
    const char* name;
    std::uint32_t start;
    std::vector<std::pair<std::uint32_t, bool>> ticks;  // tick, let through
  };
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
      // The reference is checked only after accepted ticks: in the last case 4999 is 1999 after
      // 3000 and dropped, so 5000 still measures from 3000.
      if (through) { EXPECT_EQ(gate.last(), tick) << c.name; }
    }
  }
}

// A watch whose opens and reads follow a script.
struct ScriptedWatch {
  enum class Result { kNothing, kChanged, kError };
  // An empty queue makes Open succeed, and the open flag becomes true only for a 0 result.
  std::vector<std::uint32_t> opens;  // results of the next Open calls (0: opened)
  std::vector<Result> reads;         // results of the next Read calls
  bool open = false;
  std::string calls;
  bool IsOpen() const { return open; }
  std::uint32_t Open() {
    calls += "open ";
    std::uint32_t r = opens.empty() ? 0 : opens.front();
    if (!opens.empty()) opens.erase(opens.begin());
    open = r == 0;
    return r;
  }
  void Close() {
    calls += "close ";
    open = false;
  }
  Result Read(std::uint32_t& err) {
    calls += "read ";
    // With the queue used up, a Read reports nothing. An error always sets the fixed code 10055,
    // which the expected log texts rely on.
    Result r = reads.empty() ? Result::kNothing : reads.front();
    if (!reads.empty()) reads.erase(reads.begin());
    if (r == Result::kError) err = 10055;
    return r;
  }
};

// Example: "a read error reopens in the same tick" opens on tick one. Tick two reads an error,
// logs it, closes and reopens. Tick three reads a change and raises once.
TEST(AddressTick, RaisesOncePerChangeAndRecoversFromFailures) {
  using R = ScriptedWatch::Result;
  struct Case {
    const char* name;
    std::vector<std::uint32_t> opens;
    std::vector<R> reads;
    int ticks;
    std::string calls, logs;
    int raises;
  };
  const Case cases[] = {
      {"first tick opens, the next reads", {}, {R::kNothing}, 2, "open read ", "", 0},
      {"a change raises once per tick", {}, {R::kChanged, R::kChanged, R::kNothing}, 4, "open read read read ", "", 2},
      {"a read error reopens in the same tick", {}, {R::kError, R::kChanged}, 3, "open read close open read ",
       "GetOverlappedResult():10055 ", 1},
      {"a failed open is retried at the next tick", {10055, 0}, {R::kChanged}, 3, "open open read ",
       "NotifyAddrChange():10055 ", 1},
      {"a failed reopen too", {0, 8, 0}, {R::kError}, 3, "open read close open open ",
       "GetOverlappedResult():10055 NotifyAddrChange():8 ", 0},
  };
  for (const auto& c : cases) {
    ScriptedWatch w;
    w.opens = c.opens;
    w.reads = c.reads;
    std::string logs;
    int raises = 0;
    // Each tick gets lambdas that capture logs and raises by reference, so results add up across
    // ticks.
    for (int i = 0; i < c.ticks; ++i)
      AddressTick(
          w, [&](std::uint32_t code, const char* what) { logs += std::string(what) + ":" + std::to_string(code) + " "; },
          [&] { ++raises; });
    EXPECT_EQ(w.calls, c.calls) << c.name;
    EXPECT_EQ(logs, c.logs) << c.name;
    EXPECT_EQ(raises, c.raises) << c.name;
  }
}

}  // namespace
}  // namespace hya::watch
