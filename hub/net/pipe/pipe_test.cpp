/*
 * Drives pipes and the in-process network through the IO executor. Start runs a task in the
 * background and returns a future, so a test can check with wait_for that an operation is still
 * blocked. The pair tests check the unbuffered handoff, the results of closing and the deadlines.
 * The network tests check listening, dialing, addresses, reuse of a name and cancellation.
 */
#include "net/pipe/pipe.hpp"

#include <future>

#include <gtest/gtest.h>

namespace hya::pipe {
namespace {

using namespace std::chrono_literals;

template <class T>
std::future<T> Start(Task<T> t) {
  // use_future makes the coroutine's result, or its exception, available through the returned
  // future.
  return asio::co_spawn(IoExecutor(), std::move(t), asio::use_future);
}

Task<Result<std::size_t>> ReadSome(StreamPtr s, std::string* into, std::size_t max) {
  // buf is sized to max, so a read takes at most max bytes of the peer's offer.
  std::string buf(max, '\0');
  auto n = co_await s->Read(asio::buffer(buf));
  if (n) into->append(buf.data(), *n);
  co_return n;
}

Task<Result<std::size_t>> WriteText(StreamPtr s, std::string text) {
  // text is a coroutine parameter, so it lives in the frame and the buffer stays valid until the
  // write returns.
  co_return co_await s->Write(asio::buffer(text));
}

TEST(PipePair, AWriteReturnsOnlyWhenThePeerHasReadEveryByte) {
  auto [a, b] = NewPair({"in", "a"}, {"in", "b"});
  auto writing = Start(WriteText(a, "0123456789"));
  std::string got;
  EXPECT_EQ(RunSync(ReadSome(b, &got, 5)), 5u);
  // After the first 5 bytes the writer offers the other 5 and stays blocked until they are read.
  EXPECT_EQ(writing.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(RunSync(ReadSome(b, &got, 5)), 5u);
  EXPECT_EQ(writing.get(), 10u);
  EXPECT_EQ(got, "0123456789");
}

TEST(PipePair, CloseGivesEndOfStreamToThePeerAndClosedPipeToWriters) {
  auto [a, b] = NewPair({"in", "a"}, {"in", "b"});
  std::string got;
  auto reading = Start(ReadSome(b, &got, 4));
  EXPECT_FALSE(a->Close());
  // The pending read sees the peer's closure and gets end of stream.
  EXPECT_EQ(reading.get().error(), ErrEof);
  EXPECT_EQ(RunSync(WriteText(b, "x")).error(), ErrClosedPipe);
  EXPECT_EQ(RunSync(WriteText(a, "x")).error(), ErrClosedPipe);
  // a's own closure is checked before the peer's state, so this is ErrClosedPipe rather than
  // ErrEof.
  EXPECT_EQ(RunSync(ReadSome(a, &got, 4)).error(), ErrClosedPipe);
}

TEST(PipePair, DeadlinesEndPendingAndLaterOperations) {
  auto [a, b] = NewPair({"in", "a"}, {"in", "b"});
  std::string got;
  auto reading = Start(ReadSome(b, &got, 4));
  EXPECT_EQ(reading.wait_for(20ms), std::future_status::timeout);
  b->SetReadDeadline(Clock::now() + 10ms);  // applies to the read already waiting
  EXPECT_EQ(reading.get().error(), ErrTimeout);
  // A deadline already passed fails the read before it waits.
  EXPECT_EQ(RunSync(ReadSome(b, &got, 4)).error(), ErrTimeout);
  // A default time point clears the deadline, so the next read waits for data again.
  b->SetReadDeadline({});
  auto again = Start(ReadSome(b, &got, 4));
  EXPECT_EQ(RunSync(WriteText(a, "ok")), 2u);
  EXPECT_EQ(again.get(), 2u);

  a->SetDeadline(Clock::now() + 10ms);
  // No read is pending on b, so the offer is never taken and the deadline ends the write.
  EXPECT_EQ(RunSync(WriteText(a, "nobody reads")).error(), ErrTimeout);
}

TEST(PipeNetwork, ListenDialAcceptAndAddresses) {
  auto net = NewNetwork("in");
  auto l = net->Listen("hub");
  ASSERT_TRUE(l);
  EXPECT_EQ(net->Listen("hub").error(), ErrAddressInUse);
  EXPECT_EQ((*l)->Addr(), (Address{"in", "hub"}));

  auto accepted = Start((*l)->Accept());
  // Dial returns only once the pending Accept has taken the other end.
  auto dialed = RunSync(net->Dial(Context(), "client-1", "hub"));
  ASSERT_TRUE(dialed);
  auto server = accepted.get();
  ASSERT_TRUE(server);
  EXPECT_EQ((*dialed)->LocalAddr(), (Address{"in", "client-1"}));
  EXPECT_EQ((*dialed)->RemoteAddr(), (Address{"in", "hub"}));
  EXPECT_EQ((*server)->LocalAddr(), (Address{"in", "hub"}));
  EXPECT_EQ((*server)->RemoteAddr(), (Address{"in", "client-1"}));

  auto writing = Start(WriteText(*dialed, "ping"));
  std::string got;
  EXPECT_EQ(RunSync(ReadSome(*server, &got, 16)), 4u);
  EXPECT_EQ(writing.get(), 4u);

  EXPECT_EQ(RunSync(net->Dial(Context(), "c", "nobody")).error(), ErrAddressNotInUse);
  EXPECT_FALSE((*l)->Close());
  EXPECT_EQ((*l)->Close(), ErrClosed);
  // Close removed the name, so the dial fails at the lookup rather than with ErrClosed.
  EXPECT_EQ(RunSync(net->Dial(Context(), "c", "hub")).error(), ErrAddressNotInUse);
  EXPECT_TRUE(net->Listen("hub"));  // the name is free again
}

TEST(PipeNetwork, CancelledDialAndClosedListener) {
  auto net = NewNetwork("in");
  auto l = *net->Listen("hub");
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // No Accept is pending, so the offer cannot be taken and the already cancelled context decides
  // the Select.
  EXPECT_EQ(RunSync(net->Dial(ctx, "c", "hub")).error(), ErrCanceled);

  auto [slow, cancel_slow] = WithTimeout(Context(), 20ms);
  EXPECT_EQ(RunSync(net->Dial(slow, "c", "hub")).error(), ErrDeadlineExceeded);

  auto first = Start(l->Accept());
  auto second = Start(l->Accept());
  EXPECT_EQ(first.wait_for(20ms), std::future_status::timeout);
  EXPECT_FALSE(l->Close());
  // Closing the accept queue wakes both pending Accepts.
  EXPECT_EQ(first.get().error(), ErrClosed);
  EXPECT_EQ(second.get().error(), ErrClosed);
}

}  // namespace
}  // namespace hya::pipe
