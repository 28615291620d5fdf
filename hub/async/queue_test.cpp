/*
 * Tests of Queue and Select on the shared pool. Each test builds queues and drives them with
 * TrySend and TryReceive, or with tasks started by co_spawn or RunSync, then checks what completed
 * and in what order. A future's wait_for that times out is how a test shows a task is still
 * blocked. The last two tests race every operation against short timers, so that many Selects
 * lose, and then check that every item arrived exactly once.
 */
#include "async/queue.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace hya {
namespace {

using namespace std::chrono_literals;

TEST(Queue, BufferedQueueHoldsCapacityItemsInOrder) {
  Queue<int> q(2);
  int a = 1, b = 2, c = 3;
  EXPECT_TRUE(q.TrySend(a));
  EXPECT_TRUE(q.TrySend(b));
  // Two items fill capacity 2, and no taker is listed, so OfferLocked returns kNotReady: TrySend
  // is false and c is left unmoved.
  EXPECT_FALSE(q.TrySend(c));
  EXPECT_EQ(c, 3);  // not moved from
  EXPECT_EQ(q.TryReceive(), 1);
  EXPECT_EQ(q.TryReceive(), 2);
  EXPECT_EQ(q.TryReceive(), std::nullopt);
}

TEST(Queue, RendezvousSendCompletesOnlyWhenAReceiverTakesTheItem) {
  Queue<std::string> q(0);
  std::string item = "x";
  // With capacity 0 the buffer check (0 < 0) fails, and there is no listed taker to hand the item
  // to.
  EXPECT_FALSE(q.TrySend(item));  // nobody receiving, no buffer

  // A send that nobody takes does not complete: the timer wins, the item stays with the sender.
  auto r = RunSync([](Queue<std::string>& q) -> Task<std::size_t> {
    // Index 1 means the timer claimed the waiter, so the SendCase was withdrawn from the giver
    // list with its item unsent.
    auto r = co_await Select(Put(q, "lost?"), After(30ms));
    co_return r.index();
  }(q));
  EXPECT_EQ(r, 1u);
  EXPECT_EQ(q.TryReceive(), std::nullopt);

  std::atomic<bool> sent = false;
  auto sender = asio::co_spawn(IoExecutor(), [](Queue<std::string>& q, std::atomic<bool>& sent) -> Task<bool> {
    bool ok = co_await q.Send("hello");
    sent = true;
    co_return ok;
  }(q, sent), asio::use_future);
  // The sender stays listed as a giver with no taker, so its future is still pending after 30ms.
  EXPECT_EQ(sender.wait_for(30ms), std::future_status::timeout);
  EXPECT_FALSE(sent);

  // TakeLocked finds no buffer, claims the listed giver, moves "hello" out and sets its sent flag,
  // so the sender's Send returns true.
  auto got = RunSync(q.Receive());
  EXPECT_EQ(got, "hello");
  EXPECT_TRUE(sender.get());
}

TEST(Queue, CloseLetsBufferedItemsDrainAndReleasesWaiters) {
  Queue<int> buffered(3);
  int one = 1;
  buffered.TrySend(one);
  buffered.Close();
  // OfferLocked checks closed_ before the buffer, so this Send fails even with two free slots; the
  // receives then drain 1 and get nullopt.
  EXPECT_FALSE(RunSync(buffered.Send(2)));
  EXPECT_EQ(RunSync(buffered.Receive()), 1);
  EXPECT_EQ(RunSync(buffered.Receive()), std::nullopt);

  Queue<int> q(0);
  auto receiver = asio::co_spawn(IoExecutor(), q.Receive(), asio::use_future);
  auto sender_q = std::make_unique<Queue<int>>(0);
  auto sender = asio::co_spawn(IoExecutor(), sender_q->Send(7), asio::use_future);
  EXPECT_EQ(receiver.wait_for(20ms), std::future_status::timeout);
  // Close claims each listed waiter and finishes it with its slot left empty or its sent flag left
  // false.
  q.Close();
  sender_q->Close();
  EXPECT_EQ(receiver.get(), std::nullopt);
  EXPECT_FALSE(sender.get());
}

TEST(Select, TakesWhicheverQueueIsReady) {
  Queue<int> a(1), b(1);
  int v = 5;
  b.TrySend(v);
  auto r = RunSync([](Queue<int>& a, Queue<int>& b) -> Task<std::variant<std::optional<int>, std::optional<int>>> {
    co_return co_await Select(Recv(a), Recv(b));
  }(a, b));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), 5);

  // Waiting, then woken by a send on the second queue.
  auto waiting = asio::co_spawn(IoExecutor(), [](Queue<int>& a, Queue<int>& b) -> Task<std::size_t> {
    auto r = co_await Select(Recv(a), Recv(b));
    // Packs the winning index and its value: queue b with 9 gives 1 * 100 + 9 = 109.
    co_return r.index() * 100 + static_cast<std::size_t>(r.index() == 0 ? *std::get<0>(r) : *std::get<1>(r));
  }(a, b), asio::use_future);
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  int w = 9;
  EXPECT_TRUE(b.TrySend(w));
  EXPECT_EQ(waiting.get(), 109u);
  // The item went straight to the listed taker rather than into b's buffer, so both queues are
  // empty.
  EXPECT_EQ(a.Size() + b.Size(), 0u);
}

TEST(Select, ContextEndWakesAWaitingSelect) {
  Queue<int> q(0);
  auto [ctx, cancel] = WithCancel(Context());
  auto waiting = asio::co_spawn(IoExecutor(), [](Queue<int>& q, Context ctx) -> Task<Error> {
    auto r = co_await Select(Recv(q), Done(ctx));
    co_return r.index() == 1 ? std::get<1>(r) : Error{};
  }(q, ctx), asio::use_future);
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  cancel();
  // cancel runs the DoneCase's OnDone callback, which claims the waiter and stores the context's
  // reason.
  EXPECT_EQ(waiting.get(), ErrCanceled);
}

// Receivers that lose to a timer or to another queue must not swallow items:
// every item sent arrives exactly once, in order per queue.
TEST(Select, LosingOperationsLoseNoItem) {
  for (std::size_t capacity : {0u, 1u, 8u}) {
    SCOPED_TRACE(capacity);
    constexpr int kItems = 4000;
    Queue<int> a(capacity), b(capacity);
    auto producer = [](Queue<int>& q, int base) -> Task<> {
      for (int i = 0; i < kItems; ++i) {
        // Senders race timers too; a lost race means sending again, never a lost or doubled item.
        for (;;) {
          // The timeout cycles over 10, 60 and 110 microseconds with i mod 3; a lost race leaves
          // the item with the sender, so the retry sends the same value.
          auto r = co_await Select(Put(q, base + i), After(std::chrono::microseconds(i % 3 * 50 + 10)));
          if (r.index() == 0) break;
        }
      }
    };
    auto fa = asio::co_spawn(IoExecutor(), producer(a, 0), asio::use_future);
    auto fb = asio::co_spawn(IoExecutor(), producer(b, 1'000'000), asio::use_future);
    auto got = RunSync([](Queue<int>& a, Queue<int>& b) -> Task<std::vector<int>> {
      std::vector<int> got;
      int timeouts = 0;
      while (got.size() < 2 * kItems) {
        // The receive timeout cycles over 10, 40, 70 and 100 microseconds, so receivers lose to
        // timers at varied points.
        auto r = co_await Select(Recv(a), Recv(b), After(std::chrono::microseconds(timeouts++ % 4 * 30 + 10)));
        if (r.index() == 0) got.push_back(*std::get<0>(r));
        if (r.index() == 1) got.push_back(*std::get<1>(r));
      }
      co_return got;
    }(a, b));
    fa.get();
    fb.get();
    int next_a = 0, next_b = 1'000'000;
    for (int v : got) {
      // Items of b start at 1'000'000, so a smaller value is a's; each queue's values must come in
      // order with no gap.
      if (v < 1'000'000) EXPECT_EQ(v, next_a++);
      else EXPECT_EQ(v, next_b++);
    }
    EXPECT_EQ(next_a, kItems);
    EXPECT_EQ(next_b, 1'000'000 + kItems);
    EXPECT_EQ(a.TryReceive(), std::nullopt);
    EXPECT_EQ(b.TryReceive(), std::nullopt);
  }
}

// Many tasks on both sides of one rendezvous queue, each a select with a
// timer: the set of items received is exactly the set sent.
TEST(Select, ManySendersAndReceiversOnARendezvous) {
  constexpr int kTasks = 8, kEach = 500;
  Queue<int> q(0);
  std::vector<std::future<void>> senders;
  for (int t = 0; t < kTasks; ++t) {
    senders.push_back(asio::co_spawn(IoExecutor(), [](Queue<int>& q, int t) -> Task<> {
      for (int i = 0; i < kEach; ++i)
        while ((co_await Select(Put(q, t * kEach + i), After(20us))).index() != 0) {
        }
    }(q, t), asio::use_future));
  }
  std::mutex mu;
  std::multiset<int> got;
  std::vector<std::future<void>> receivers;
  std::atomic<int> remaining = kTasks * kEach;
  for (int t = 0; t < kTasks; ++t) {
    receivers.push_back(asio::co_spawn(IoExecutor(), [](Queue<int>& q, std::mutex& mu, std::multiset<int>& got,
                                                        std::atomic<int>& remaining) -> Task<> {
      while (remaining > 0) {
        auto r = co_await Select(Recv(q), After(30us));
        if (r.index() != 0) continue;
        std::lock_guard lock(mu);
        got.insert(*std::get<0>(r));
        --remaining;
      }
    }(q, mu, got, remaining), asio::use_future));
  }
  for (auto& f : senders) f.get();
  // A capacity 0 send reports index 0 only once a receiver took the item, so when every sender has
  // finished, remaining reaches zero.
  for (auto& f : receivers) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kTasks * kEach));
  int expect = 0;
  // The multiset is sorted, so reading 0 to 3999 in order proves no item was lost or doubled.
  for (int v : got) EXPECT_EQ(v, expect++);
}

}  // namespace
}  // namespace hya
