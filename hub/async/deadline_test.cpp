#include "async/deadline.hpp"

#include <future>

#include <gtest/gtest.h>

#include "async/queue.hpp"

namespace hya {
namespace {

using namespace std::chrono_literals;

// A wait on d of at most bound, on the pool: true when the deadline ended it.
std::future<bool> WaitOn(const Deadline& d, Clock::duration bound) {
  return std::async(std::launch::async, [&d, bound] {
    auto wait = [](const Deadline& dl, Clock::duration b) -> Task<bool> {
      auto r = co_await Select(dl.Expired(), After(b));
      co_return r.index() == 0;
    };
    return RunSync(wait(d, bound));
  });
}

TEST(DeadlineTest, SetBeforeAnyoneWaitsStillEndsTheWait) {
  Deadline soon, passed, none;
  soon.Set(Clock::now() + 200ms);
  EXPECT_FALSE(soon.Passed());
  passed.Set(Clock::now() - 1ms);
  EXPECT_TRUE(passed.Passed());
  EXPECT_TRUE(WaitOn(passed, 5s).get());
  EXPECT_TRUE(WaitOn(soon, 5s).get());
  EXPECT_TRUE(soon.Passed());
  EXPECT_FALSE(none.Passed());
  EXPECT_FALSE(WaitOn(none, 20ms).get());
}

// Moved forward again and again before it passes, the deadline ends a wait
// already under way only after the last move; moved earlier, it ends it earlier.
TEST(DeadlineTest, MovesApplyToWaitsUnderWay) {
  Deadline d;
  d.Set(Clock::now() + 40ms);
  auto waiting = WaitOn(d, 5s);
  Clock::time_point last;
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(waiting.wait_for(15ms), std::future_status::timeout) << "ended before its deadline, move " << i;
    last = Clock::now() + 40ms;
    d.Set(last);
  }
  EXPECT_TRUE(waiting.get());
  EXPECT_GE(Clock::now(), last);

  // Moved once, later, while its timer is set for the old deadline: the timer
  // fires, finds nothing due and is set again for the new one.
  Deadline once;
  once.Set(Clock::now() + 50ms);
  auto o = WaitOn(once, 5s);
  EXPECT_EQ(o.wait_for(10ms), std::future_status::timeout);  // the wait has started by now
  const auto moved_to = Clock::now() + 100ms;
  once.Set(moved_to);
  EXPECT_TRUE(o.get());
  EXPECT_GE(Clock::now(), moved_to);

  Deadline far;
  far.Set(Clock::now() + 1h);
  auto f = WaitOn(far, 5s);
  EXPECT_EQ(f.wait_for(10ms), std::future_status::timeout);
  far.Set(Clock::now() + 10ms);
  EXPECT_TRUE(f.get());
}

// A deadline moved later or cleared lets waits wait on, those under way (the
// timer set for the old deadline fires and finds nothing due) and later ones
// (after it had passed); moved into the past again it ends them.
TEST(DeadlineTest, MovedLaterOrClearedItLetsWaitsWaitOn) {
  for (bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "cleared" : "moved later");
    const auto later = clear ? Clock::time_point{} : Clock::now() + 1h;
    Deadline d;
    d.Set(Clock::now() + 100ms);
    auto under_way = WaitOn(d, 5s);
    EXPECT_EQ(under_way.wait_for(5ms), std::future_status::timeout);
    d.Set(later);
    EXPECT_EQ(under_way.wait_for(200ms), std::future_status::timeout);
    d.Set(Clock::now() - 1ms);
    EXPECT_TRUE(under_way.get());

    EXPECT_TRUE(WaitOn(d, 5s).get());
    d.Set(later);
    EXPECT_FALSE(d.Passed());
    auto fresh = WaitOn(d, 5s);
    EXPECT_EQ(fresh.wait_for(20ms), std::future_status::timeout);
    d.Set(Clock::now() - 1ms);
    EXPECT_TRUE(fresh.get());
  }
}

// A wait that another case ends leaves nothing of it on the deadline (which
// would keep the operation, and what its result's map holds, alive).
TEST(DeadlineTest, AWaitEndedByAnotherCaseLeavesTheDeadline) {
  Deadline d;
  d.Set(Clock::now() + 1h);
  Queue<int> q(0);  // a send goes only to a receiver that waits
  auto marker = std::make_shared<int>(0);
  std::weak_ptr<int> held = marker;
  auto waiting = std::async(std::launch::async, [&q, &d, m = std::move(marker)]() mutable {
    auto which = [m = std::move(m)](std::variant<std::optional<int>, ExpiryCase::Result> r) { return r.index(); };
    return RunSync(SelectInto(std::move(which), Recv(q), d.Expired()));
  });
  int item = 7;
  for (int i = 0; i < 2000 && !q.TrySend(item); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(waiting.get(), 0u) << "ended by the queue";
  for (int i = 0; i < 2000 && !held.expired(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(held.expired()) << "the deadline still holds the finished wait";
}

}  // namespace
}  // namespace hya
