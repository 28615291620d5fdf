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
