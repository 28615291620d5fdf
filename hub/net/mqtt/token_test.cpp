#include "net/mqtt/token.hpp"

#include <future>

#include <gtest/gtest.h>

namespace hya::mqtt {
namespace {

using namespace std::chrono_literals;

TEST(Token, CompletesOnceAndWaitSeesIt) {
  Token t;
  EXPECT_FALSE(t.Done().IsDone());
  EXPECT_FALSE(t.Err());
  auto waiting = asio::co_spawn(IoExecutor(), t.Wait(Context()), asio::use_future);
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  Error full = Error::New("mqtt: session store full");
  t.complete(full);
  t.complete(Error{});  // changes nothing
  EXPECT_EQ(waiting.get(), full);
  EXPECT_TRUE(t.Done().IsDone());
  EXPECT_EQ(t.Err(), full);
  EXPECT_EQ(RunSync(t.Wait(Context())), full);  // at once once complete
}

TEST(Token, CreatedCompleteAndWaitBoundByTheContext) {
  Error offline = Error::New("mqtt: offline");
  auto done = Token::Completed(offline);
  EXPECT_TRUE(done->Done().IsDone());
  EXPECT_EQ(RunSync(done->Wait(Context())), offline);

  Token pending;
  auto [ctx, cancel] = WithTimeout(Context(), 10ms);
  EXPECT_EQ(RunSync(pending.Wait(ctx)), ErrDeadlineExceeded);
  EXPECT_FALSE(pending.Err());
}

TEST(AckToken, HandsTheIdOverOnceWhenTheLastReceiverIsDone) {
  auto acks = std::make_shared<Queue<std::uint16_t>>(4);
  ackToken t(3, 0x0102, acks, Context());
  t.complete(Error{});
  t.complete(Error::New("mqtt: session store full"));
  EXPECT_EQ(acks->TryReceive(), std::nullopt);
  t.complete(Error{});
  EXPECT_EQ(acks->TryReceive(), 0x0102);
  t.complete(Error{});  // a completion too many sends nothing
  EXPECT_EQ(acks->TryReceive(), std::nullopt);
}

TEST(AckToken, AFullQueueNeverBlocksTheCompleter) {
  auto acks = std::make_shared<Queue<std::uint16_t>>(0);  // nobody reading
  auto [publisher, gone] = WithCancel(Context());
  ackToken waiting(1, 7, acks, publisher);
  waiting.complete(Error{});  // returns at once
  EXPECT_EQ(RunSync(acks->Receive()), 7);  // handed over by its own task

  gone();  // the publisher went away: nothing is handed over
  ackToken abandoned(1, 8, acks, publisher);
  abandoned.complete(Error{});
  auto r = RunSync([](std::shared_ptr<Queue<std::uint16_t>> q) -> Task<std::size_t> {
    co_return (co_await Select(Recv(*q), After(50ms))).index();
  }(acks));
  EXPECT_EQ(r, 1u);
}

TEST(NextTextId, RunsFromThreeToTheTopAndWrapsToThree) {
  std::uint16_t first = nextTextId();
  EXPECT_GE(first, 3);
  std::uint16_t prev = first;
  for (int i = 0; i < 65533; ++i) {
    std::uint16_t id = nextTextId();
    EXPECT_GE(id, 3);
    EXPECT_EQ(id, prev == 65535 ? 3 : prev + 1);
    prev = id;
  }
  EXPECT_EQ(prev, first);  // a whole cycle is 65,533 ids
}

}  // namespace
}  // namespace hya::mqtt
