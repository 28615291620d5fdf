#include "async/socket_stream.hpp"

#include <atomic>
#include <cstdio>
#include <future>
#include <numeric>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "async/buffered_stream.hpp"
#include "testing/memory_stream.hpp"

namespace hya {
namespace {

using namespace std::chrono_literals;

// Two connected sockets with small buffers, so that a few kilobytes fill them.
struct Pair {
  StreamPtr a, b;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    for (int fd : fds) {
      int size = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    a = AdoptSocket(fds[0], {"unix", "a"}, {"unix", "b"});
    b = AdoptSocket(fds[1], {"unix", "b"}, {"unix", "a"});
  }
  ~Pair() {
    (void)a->Close();  // closing twice is harmless; the tests may have closed
    (void)b->Close();
  }
};

template <class T>
std::future<T> Start(Task<T> t) {
  return asio::co_spawn(IoExecutor(), std::move(t), asio::use_future);
}

// The result of an operation that must end; one that never does stops the test program.
template <class T>
T Outcome(std::future<T>& f) {
  if (f.wait_for(10s) != std::future_status::ready) {
    std::fprintf(stderr, "an operation never ended\n");
    std::abort();
  }
  return f.get();
}

// Writes to `to` until a write would wait, so that the next write waits; one
// byte at a time, so that the failing write sent nothing.
std::size_t Fill(Stream& to) {
  std::size_t filled = 0;
  to.SetWriteDeadline(Clock::now() - 1s);  // fails at once instead of waiting
  while (RunSync(to.Write(asio::buffer("f", 1)))) ++filled;
  to.SetWriteDeadline({});
  return filled;
}

// Reads exactly n bytes from s.
std::string Drain(Stream& s, std::size_t n) {
  std::string got(n, '\0');
  s.SetReadDeadline(Clock::now() + 10s);
  Error e = RunSync(ReadFull(s, asio::buffer(got)));
  s.SetReadDeadline({});
  return e ? "error: " + e.Text() : got;
}

// One direction of a socket waiting at the same time as the other: a deadline
// or withdrawal on one leaves the other waiting, and it completes when its
// peer acts.
TEST(SocketTest, ReadAndWriteWaitsProceedIndependently) {
  enum class Ends { kReadDeadline, kWriteDeadline };
  for (Ends ends : {Ends::kReadDeadline, Ends::kWriteDeadline}) {
    SCOPED_TRACE(ends == Ends::kReadDeadline ? "read deadline" : "write deadline");
    Pair p;
    std::size_t filled = Fill(*p.a);
    std::string last(3000, 'w');
    char byte;
    auto reading = Start(p.a->Read(asio::buffer(&byte, 1)));
    auto writing = Start(p.a->Write(asio::buffer(last)));
    ASSERT_EQ(reading.wait_for(30ms), std::future_status::timeout);
    ASSERT_EQ(writing.wait_for(0ms), std::future_status::timeout);

    if (ends == Ends::kReadDeadline) {
      p.a->SetReadDeadline(Clock::now() + 10ms);
      EXPECT_EQ(Outcome(reading).error(), ErrTimeout);
      EXPECT_EQ(writing.wait_for(30ms), std::future_status::timeout) << "the write was woken";
      // The write goes on once the peer reads; a new read still gets its byte.
      p.a->SetReadDeadline({});
      EXPECT_EQ(Drain(*p.b, filled + last.size()).substr(filled), last);
      EXPECT_EQ(Outcome(writing).value_or(0), last.size());
      ASSERT_TRUE(RunSync(p.b->Write(asio::buffer("r", 1))));
      auto again = RunSync(p.a->Read(asio::buffer(&byte, 1)));
      EXPECT_TRUE(again && *again == 1 && byte == 'r');
    } else {
      p.a->SetWriteDeadline(Clock::now() + 10ms);
      EXPECT_EQ(Outcome(writing).error(), ErrTimeout);
      EXPECT_EQ(reading.wait_for(30ms), std::future_status::timeout) << "the read was woken";
      ASSERT_TRUE(RunSync(p.b->Write(asio::buffer("r", 1))));
      auto got = Outcome(reading);
      EXPECT_TRUE(got && *got == 1 && byte == 'r');
      // The write side still works: the peer drains and a new write waits for room and ends.
      p.a->SetWriteDeadline({});
      auto more = Start(p.a->Write(asio::buffer(last)));
      EXPECT_EQ(Drain(*p.b, filled + last.size()).substr(filled), last);
      EXPECT_EQ(Outcome(more).value_or(0), last.size());
    }
  }
}

TEST(SocketTest, CloseEndsWaitsInBothDirectionsAndTwiceIsHarmless) {
  Pair p;
  (void)Fill(*p.a);
  char byte;
  auto reading = Start(p.a->Read(asio::buffer(&byte, 1)));
  std::string big(8192, 'x');
  const asio::const_buffer pieces[] = {asio::buffer(big), asio::buffer(big)};
  auto writing = Start(p.a->WriteV(pieces));
  ASSERT_EQ(reading.wait_for(20ms), std::future_status::timeout);
  EXPECT_FALSE(p.a->Close());
  EXPECT_FALSE(p.a->Close());
  EXPECT_EQ(Outcome(reading).error(), ErrClosed);
  EXPECT_EQ(Outcome(writing).error(), ErrClosed);
  EXPECT_EQ(RunSync(p.a->Read(asio::buffer(&byte, 1))).error(), ErrClosed);
  EXPECT_EQ(RunSync(p.b->Read(asio::buffer(&byte, 1))).value_or(0), 1u);  // the peer still reads what was sent
}

TEST(SocketTest, AReadOfNothingWaitsForDataAndConsumesNothing) {
  Pair p;
  auto waiting = Start(p.a->Read(asio::mutable_buffer()));
  ASSERT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  ASSERT_TRUE(RunSync(p.b->Write(asio::buffer("x", 1))));
  EXPECT_EQ(Outcome(waiting).value_or(1), 0u);
  char byte = 0;
  EXPECT_EQ(RunSync(p.a->Read(asio::buffer(&byte, 1))).value_or(0), 1u);
  EXPECT_EQ(byte, 'x');
  // At the end of the stream it returns at once; the read after it reports the end.
  (void)p.b->Close();
  EXPECT_EQ(RunSync(p.a->Read(asio::mutable_buffer())).value_or(1), 0u);
  EXPECT_EQ(RunSync(p.a->Read(asio::buffer(&byte, 1))).error(), ErrEof);
}

// A waiting read of nothing ends as a read would: past its deadline (set before
// or during the wait), or when the socket is closed; and, after a read that
// emptied the socket, it still sees data that comes later.
TEST(SocketTest, AReadOfNothingEndsWithTheDeadlineOrTheClose) {
  enum class Ends { kDeadlineBefore, kDeadlineDuring, kClose };
  for (Ends ends : {Ends::kDeadlineBefore, Ends::kDeadlineDuring, Ends::kClose}) {
    SCOPED_TRACE(static_cast<int>(ends));
    Pair p;
    // A short read empties the socket, so the wait below starts without a peek.
    char got[8];
    ASSERT_TRUE(RunSync(p.b->Write(asio::buffer("x", 1))));
    ASSERT_EQ(RunSync(p.a->Read(asio::buffer(got))).value_or(0), 1u);
    if (ends == Ends::kDeadlineBefore) p.a->SetReadDeadline(Clock::now() + 20ms);
    auto waiting = Start(p.a->Read(asio::mutable_buffer()));
    if (ends != Ends::kDeadlineBefore) { ASSERT_EQ(waiting.wait_for(20ms), std::future_status::timeout); }
    if (ends == Ends::kDeadlineDuring) p.a->SetReadDeadline(Clock::now() + 10ms);
    if (ends == Ends::kClose) (void)p.a->Close();
    EXPECT_EQ(Outcome(waiting).error(), ends == Ends::kClose ? ErrClosed : ErrTimeout);
    if (ends == Ends::kClose) continue;
    // The deadline cleared, the next wait ends with the data that comes.
    p.a->SetReadDeadline({});
    auto again = Start(p.a->Read(asio::mutable_buffer()));
    ASSERT_EQ(again.wait_for(20ms), std::future_status::timeout);
    ASSERT_TRUE(RunSync(p.b->Write(asio::buffer("y", 1))));
    EXPECT_EQ(Outcome(again).value_or(1), 0u);
  }
}

// Pieces of many sizes, more of them than one system call takes, through
// buffers far smaller than the whole: every byte arrives, in order.
TEST(SocketTest, GatheringWriteSendsEveryPieceInOrder) {
  Pair p;
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back(std::string(static_cast<std::size_t>(i % 7 == 0 ? 0 : i * 13 % 900), static_cast<char>('a' + i % 26)));
  std::vector<asio::const_buffer> pieces;
  std::string want;
  for (const auto& t : texts) {
    pieces.push_back(asio::buffer(t));
    want += t;
  }
  auto writing = Start(p.a->WriteV(pieces));
  EXPECT_EQ(Drain(*p.b, want.size()), want);
  EXPECT_EQ(Outcome(writing).value_or(0), want.size());
}

TEST(SocketTest, GatheringWriteHonoursTheWriteDeadline) {
  Pair p;
  std::string big(64 * 1024, 'x');
  const asio::const_buffer pieces[] = {asio::buffer("head", 4), asio::buffer(big)};
  p.a->SetWriteDeadline(Clock::now() + 20ms);
  EXPECT_EQ(RunSync(p.a->WriteV(pieces)).error(), ErrTimeout);
  p.a->SetWriteDeadline(Clock::now() - 1ms);
  const asio::const_buffer one[] = {asio::buffer("x", 1)};
  EXPECT_EQ(RunSync(p.a->WriteV(one)).error(), ErrTimeout);
}

// A stream without a gathering write of its own writes the pieces in order.
TEST(StreamTest, DefaultGatheringWriteWritesEachPieceInTurn) {
  testing::MemoryStream m;
  const asio::const_buffer pieces[] = {asio::buffer("ab", 2), asio::buffer("", 0), asio::buffer("cde", 3)};
  EXPECT_EQ(RunSync(m.WriteV(pieces)).value_or(0), 5u);
  EXPECT_EQ(m.Written(), "abcde");
}

// An idle buffered reader holds no buffer while it waits for data; it takes
// one to read, serves small reads from it, and gives it back once drained.
TEST(BufferedReaderTest, HoldsABufferOnlyWhileDataIsRead) {
  Pair p;
  auto reader = std::make_shared<BufferedReader>(p.a);
  char head[3];
  auto reading = Start(ReadFull(*reader, asio::buffer(head)));
  ASSERT_EQ(reading.wait_for(20ms), std::future_status::timeout);
  EXPECT_FALSE(reader->HoldsBuffer());
  std::string sent = "abcdefghij";
  ASSERT_TRUE(RunSync(p.b->Write(asio::buffer(sent))));
  EXPECT_FALSE(Outcome(reading));
  EXPECT_EQ(std::string(head, 3), "abc");
  EXPECT_TRUE(reader->HoldsBuffer());  // seven bytes are still in it
  EXPECT_EQ(Drain(*reader, 7), "defghij");
  EXPECT_FALSE(reader->HoldsBuffer());
}

// Counts the zero-byte reads (waits for data) that reach the stream below.
class ProbeCounter final : public ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;
  Task<Result<std::size_t>> Read(asio::mutable_buffer into) override {
    if (into.size() == 0) ++probes;
    return s_->Read(into);
  }
  std::atomic<int> probes{0};
};

// A reader that waits between packets waits without a buffer, with the
// stream's own wait, and consumes nothing; with bytes buffered it does not
// wait at all; the stream's end is something to read too.
TEST(BufferedReaderTest, WaitReadableWaitsWithoutABufferAndConsumesNothing) {
  Pair p;
  auto counter = std::make_shared<ProbeCounter>(p.a);
  auto reader = std::make_shared<BufferedReader>(counter);
  auto waiting = Start(reader->WaitReadable());
  ASSERT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  EXPECT_FALSE(reader->HoldsBuffer());
  ASSERT_TRUE(RunSync(p.b->Write(asio::buffer("abcdef", 6))));
  EXPECT_TRUE(Outcome(waiting));
  EXPECT_EQ(counter->probes, 1);
  EXPECT_FALSE(reader->HoldsBuffer());
  EXPECT_EQ(reader->TryFill(), true);
  EXPECT_EQ(Drain(*reader, 2), "ab");
  const int probes = counter->probes;
  EXPECT_TRUE(RunSync(reader->WaitReadable())) << "bytes are buffered";
  EXPECT_EQ(counter->probes, probes) << "a buffered reader does not ask the stream";
  EXPECT_EQ(Drain(*reader, 4), "cdef");
  (void)p.b->Close();
  EXPECT_TRUE(RunSync(reader->WaitReadable())) << "the end is there to read";
  char byte;
  EXPECT_EQ(RunSync(reader->Read(asio::buffer(&byte, 1))).error(), ErrEof);
}

// A fill that does not wait takes what the socket has, in one read; with
// nothing there it keeps no buffer; then the socket's end.
TEST(BufferedReaderTest, TryFillReadsOnlyWhatIsThere) {
  Pair p;
  auto reader = std::make_shared<BufferedReader>(p.a);
  EXPECT_EQ(reader->TryFill(), false);
  EXPECT_FALSE(reader->HoldsBuffer());
  ASSERT_TRUE(RunSync(p.b->Write(asio::buffer("abcdef", 6))));
  EXPECT_EQ(reader->TryFill(), true);
  EXPECT_EQ(reader->Buffered(), "abcdef");
  reader->Consume(2);
  EXPECT_EQ(reader->TryFill(), true) << "bytes are buffered";
  EXPECT_EQ(Drain(*reader, 4), "cdef");
  EXPECT_FALSE(reader->HoldsBuffer()) << "a fill that did not fill the buffer gives it back once drained";
  (void)p.b->Close();
  auto end = reader->TryFill();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), ErrEof);
}

// Many small reads over more data than the buffer and the socket hold at once.
TEST(BufferedReaderTest, SmallReadsGetEveryByteInOrder) {
  Pair p;
  auto reader = std::make_shared<BufferedReader>(p.a);
  std::string sent(100 * 1000, '\0');
  std::iota(sent.begin(), sent.end(), 0);
  auto writing = Start(p.b->Write(asio::buffer(sent)));
  std::string got;
  auto readAll = [](std::shared_ptr<BufferedReader> r, std::size_t n) -> Task<std::string> {
    std::string out;
    char piece[5];
    while (out.size() < n) {
      auto k = co_await r->Read(asio::buffer(piece, std::min<std::size_t>(sizeof piece, n - out.size())));
      if (!k) co_return "error: " + k.error().Text();
      out.append(piece, *k);
    }
    co_return out;
  };
  reader->SetReadDeadline(Clock::now() + 10s);
  got = RunSync(readAll(reader, sent.size()));
  EXPECT_TRUE(got == sent) << got.substr(0, 40);
  EXPECT_EQ(Outcome(writing).value_or(0), sent.size());
  (void)p.b->Close();
  char byte;
  EXPECT_EQ(RunSync(reader->Read(asio::buffer(&byte, 1))).error(), ErrEof);
  EXPECT_FALSE(reader->HoldsBuffer());
}

}  // namespace
}  // namespace hya
