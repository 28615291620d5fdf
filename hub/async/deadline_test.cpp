#include "async/deadline.hpp"

#include <gtest/gtest.h>

#include "async/queue.hpp"

namespace hya {
namespace {

using namespace std::chrono_literals;

// Whether ctx ends within the bound.
bool EndsWithin(const Context& ctx, Clock::duration bound) {
  auto wait = [](Context c, Clock::duration b) -> Task<bool> {
    auto r = co_await Select(Done(c), After(b));
    co_return r.index() == 0;
  };
  return RunSync(wait(ctx, bound));
}

TEST(DeadlineTest, SetBeforeAnyoneWatchesStillEndsTheSignal) {
  Deadline soon, passed;
  soon.Set(Clock::now() + 20ms);
  passed.Set(Clock::now() - 1ms);
  EXPECT_TRUE(passed.Signal().IsDone());
  Context s = soon.Signal();
  EXPECT_FALSE(s.IsDone());
  EXPECT_TRUE(EndsWithin(s, 5s));
}

// Moved forward again and again before it passes, the deadline keeps its
// signal, which ends only after the last move; moved earlier, it ends earlier.
TEST(DeadlineTest, MovesApplyToTheSignalAlreadyHandedOut) {
  Deadline d;
  d.Set(Clock::now() + 40ms);
  Context s = d.Signal();
  Clock::time_point last;
  for (int i = 0; i < 6; ++i) {
    EXPECT_FALSE(EndsWithin(s, 15ms)) << "ended before its deadline, move " << i;
    last = Clock::now() + 40ms;
    d.Set(last);
  }
  EXPECT_TRUE(EndsWithin(s, 5s));
  EXPECT_GE(Clock::now(), last);

  Deadline far;
  far.Set(Clock::now() + 1h);
  Context f = far.Signal();
  far.Set(Clock::now() + 10ms);
  EXPECT_TRUE(EndsWithin(f, 5s));
}

TEST(DeadlineTest, APassedDeadlineGetsAFreshSignalWhenMovedOrCleared) {
  for (bool clear : {false, true}) {
    Deadline d;
    d.Set(Clock::now() - 1ms);
    Context old = d.Signal();
    EXPECT_TRUE(old.IsDone());
    d.Set(clear ? Clock::time_point{} : Clock::now() + 1h);
    EXPECT_TRUE(old.IsDone());
    Context fresh = d.Signal();
    EXPECT_FALSE(EndsWithin(fresh, 20ms)) << clear;
    d.Set(Clock::now() - 1ms);
    EXPECT_TRUE(fresh.IsDone());
  }
}

}  // namespace
}  // namespace hya
