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

// A publisher's acknowledgement queue, fed in order by its feeder in the publisher's group.
struct Publisher {
  explicit Publisher(std::size_t capacity)
      : acks(std::make_shared<Queue<std::uint16_t>>(capacity)),
        group(std::make_shared<TaskGroup>()),
        feed(std::make_shared<Feeder<std::uint16_t>>(acks, group)) {}
  std::shared_ptr<Queue<std::uint16_t>> acks;
  std::shared_ptr<TaskGroup> group;
  std::shared_ptr<Feeder<std::uint16_t>> feed;
};

TEST(AckToken, HandsTheIdOverOnceWhenTheLastReceiverIsDone) {
  Publisher p(4);
  auto& acks = p.acks;
  ackToken t(3, 0x0102, p.feed);
  t.complete(Error{});
  t.complete(Error::New("mqtt: session store full"));
  EXPECT_EQ(acks->TryReceive(), std::nullopt);
  t.complete(Error{});
  EXPECT_EQ(acks->TryReceive(), 0x0102);
  t.complete(Error{});  // a completion too many sends nothing
  EXPECT_EQ(acks->TryReceive(), std::nullopt);
}

TEST(AckToken, AFullQueueNeverBlocksTheCompleterAndKeepsTheOrder) {
  Publisher p(1);
  auto& acks = p.acks;
  std::vector<std::unique_ptr<ackToken>> tokens;
  for (std::uint16_t id = 7; id < 12; ++id) {
    tokens.push_back(std::make_unique<ackToken>(1, id, p.feed));
    tokens.back()->complete(Error{});  // returns at once, the queue full after the first
  }
  EXPECT_EQ(p.group->Running(), 1u);  // one task moves the backlog
  for (std::uint16_t id = 7; id < 12; ++id) EXPECT_EQ(RunSync(acks->Receive()), id);
  EXPECT_TRUE(p.group->WaitSync(2s));

  p.group->Cancel();  // the publisher went away: nothing is handed over, nothing waits
  ackToken abandoned(1, 8, p.feed);
  abandoned.complete(Error{});
  ackToken more(1, 9, p.feed);
  more.complete(Error{});
  EXPECT_EQ(acks->TryReceive(), std::nullopt);
  EXPECT_EQ(p.group->Running(), 0u);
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
