/*
 * Tests of cancellation contexts: the default context never ending, a cancel reaching every
 * descendant and no ancestor or sibling, a deadline's reason reaching children while the first
 * reason stays, a child of an ended parent starting ended, and OnDone callbacks running once.
 * WaitDone races Done(ctx) against After(bound) in a Select run to completion by RunSync. A last
 * test posts bursts of handlers to IoExecutor() and checks the idle hook set by SetIdleHook
 * against them.
 */
#include "async/context.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "async/queue.hpp"

namespace hya {
namespace {

using namespace std::chrono_literals;

// Waits for the context to end, at most `bound`; the reason, or null on time-out.
Error WaitDone(const Context& ctx, Clock::duration bound) {
  // The lambda has no captures and takes ctx and bound by value, so the coroutine frame holds its
  // own copies of them.
  return RunSync([](Context ctx, Clock::duration bound) -> Task<Error> {
    auto r = co_await Select(Done(ctx), After(bound));
    // Index 0 is the Done case and carries the reason; index 1 means After won, so a null Error
    // reports the time-out.
    co_return r.index() == 0 ? std::get<0>(r) : Error{};
  }(ctx, bound));
}

TEST(Context, BackgroundNeverEnds) {
  Context background;
  EXPECT_FALSE(background.IsDone());
  EXPECT_FALSE(WaitDone(background, 10ms));
}

TEST(Context, CancellingAParentEndsEveryDescendantButNotTheParentOfTheCancelled) {
  auto [root, cancel_root] = WithCancel(Context());
  auto [mid, cancel_mid] = WithCancel(root);
  auto [leaf, cancel_leaf] = WithCancel(mid);
  auto [sibling, cancel_sibling] = WithCancel(root);

  // Cancelling mid ends mid and leaf with ErrCanceled but leaves root and its other child,
  // sibling, running.
  cancel_mid();
  EXPECT_EQ(leaf.Err(), ErrCanceled);
  EXPECT_EQ(mid.Err(), ErrCanceled);
  EXPECT_FALSE(root.IsDone());
  EXPECT_FALSE(sibling.IsDone());

  cancel_root();
  cancel_root();  // harmless
  EXPECT_EQ(sibling.Err(), ErrCanceled);
  // The reason also arrives through the Done case, not only through Err().
  EXPECT_EQ(WaitDone(sibling, 1s), ErrCanceled);
}

TEST(Context, DeadlineEndsTheContextWithItsReasonAndReachesChildren) {
  auto [ctx, cancel] = WithTimeout(Context(), 200ms);  // long enough for a slow (sanitized, busy) run
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_FALSE(ctx.IsDone());
  // The child has no deadline of its own; it ends only because ctx passes its 200 ms deadline,
  // well within the 5 s bound.
  EXPECT_EQ(WaitDone(child, 5s), ErrDeadlineExceeded);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  cancel();  // the first reason stays
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
}

TEST(Context, ChildOfAnEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  // Even with an hour left on its own timeout, the child reports the parent's reason, ErrCanceled,
  // as soon as it is made.
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Err(), ErrCanceled);
}

TEST(Context, OnDoneRunsOnceAndNotAfterItsSubscriptionIsDropped) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> kept = 0, dropped = 0;
  auto keep = ctx.OnDone([&](Error e) {
    EXPECT_EQ(e, ErrCanceled);
    ++kept;
  });
  { auto drop = ctx.OnDone([&](Error) { ++dropped; }); }
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  // A plain int is enough: OnDone on an ended context calls fn on this thread before returning.
  int late = 0;
  auto after = ctx.OnDone([&](Error) { ++late; });
  EXPECT_EQ(late, 1);  // already ended: called at once
}

TEST(Runtime, TheIdleHookRunsOnAPoolThreadAfterEveryBurstAndNotOnceReset) {
  constexpr int kBurst = 100;
  std::atomic<int> ran{0}, seenAtIdle{0}, hookCalls{0};
  std::atomic<bool> offPool{false};
  SetIdleHook([&] {
    if (!OnPoolThread()) offPool = true;
    // Records how many handlers had run when the hook fired; the wait below needs a hook call that
    // saw all round * kBurst of them.
    seenAtIdle = ran.load();
    ++hookCalls;
  });
  // Polls done about every 1 ms, up to 2000 times, then returns one last check.
  auto waitFor = [](auto done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    return done();
  };
  for (int round = 1; round <= 3; ++round) {
    // One outer handler posts the kBurst counting handlers, so they become ready together.
    boost::asio::post(IoExecutor(), [&] {
      for (int i = 0; i < kBurst; ++i) boost::asio::post(IoExecutor(), [&] { ++ran; });
    });
    ASSERT_TRUE(waitFor([&] { return seenAtIdle == round * kBurst; })) << "a turn that ran the last handler ends with the hook";
  }
  EXPECT_FALSE(offPool);
  // Fewer hook calls than handlers means the hook did not follow each handler separately.
  EXPECT_LT(hookCalls, 3 * kBurst) << "handlers that are ready together share a turn";
  SetIdleHook({});
  const int calls = hookCalls;
  std::atomic<bool> done{false};
  // With the hook cleared, one more handler runs and 10 ms later the call count must be unchanged.
  boost::asio::post(IoExecutor(), [&] { done = true; });
  ASSERT_TRUE(waitFor([&] { return done.load(); }));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(hookCalls, calls);
  EXPECT_FALSE(OnPoolThread());
}

}  // namespace
}  // namespace hya
