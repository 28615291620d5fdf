// The broker under load and bad input over its Unix socket.
#include <malloc.h>
#include <sys/resource.h>

#include <random>
#include <set>

#include <gtest/gtest.h>

#include "testing/broker_fixture.hpp"
#include "testing/memory_stream.hpp"

namespace hya::mqtt {
namespace {

class Load : public Broker {
 protected:
  void SetUp() override {
    Broker::SetUp();
    policies_["crowd"] = Make({"crowd/#"}, {});
    policies_["flood"] = Make({"ev/#"}, {});
    policies_["loud"] = Make({}, {"ev/#", "crowd/#"});
    DialOverSockets();
  }
};

// The bytes the process's allocator has handed out and not had back.
std::size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Publishes n QoS 1 messages numbered in their bodies (padded with pad bytes),
// at most `window` unacknowledged; returns the PUBACKs seen.
Task<int> PublishNumbered(StreamPtr s, int n, int window, std::size_t pad = 0) {
  auto acked = std::make_shared<Queue<std::uint16_t>>(n);
  TaskGroup readers;  // the reader ends with the stream, which the caller closes
  (void)readers.Spawn("puback reader", [](StreamPtr s, std::shared_ptr<Queue<std::uint16_t>> acked) -> Task<> {
    mqttio::Decoder d(*s);
    for (;;) {
      auto p = co_await d.Decode();
      if (!p || p->Type != mqttio::PUBACK || !co_await acked->Send(p->Text.Id)) break;
    }
    acked->Close();
  }(s, acked));
  mqttio::Encoder e(*s);
  int acks = 0;
  for (int i = 0; i < n; ++i) {
    if (i >= window) {
      if (!co_await acked->Receive()) co_return acks;
      ++acks;
    }
    auto id = static_cast<std::uint16_t>(i % 65535 + 1);
    mqttio::Text t{"ev/load", std::to_string(i) + std::string(pad ? 1 : 0, ' ') + std::string(pad, 'p'), 1, id};
    // (g++ 12 mishandles braced temporaries in co_await)
    if (co_await e.Publish(0x02, std::move(t))) co_return acks;
  }
  for (; acks < n; ++acks) {
    if (!co_await acked->Receive()) break;
  }
  co_return acks;
}

// Receives messages until n distinct numbers came, acknowledging each; returns
// the numbers in their bodies, a doubled one as often as it came.
Task<std::multiset<int>> ReceiveNumbered(StreamPtr s, int n) {
  std::multiset<int> got;
  mqttio::Decoder d(*s);
  mqttio::Encoder e(*s);
  for (int distinct = 0; distinct < n;) {
    auto p = co_await d.Decode();
    if (!p) break;
    if (p->Type != mqttio::PUBLISH) continue;
    auto at = got.insert(std::stoi(std::string(p->Text.Body.View())));
    if (got.count(*at) == 1) ++distinct;
    if (p->Text.QoS != 1) continue;
    if (co_await e.Puback(p->Text.Id)) break;
  }
  co_return got;
}

TEST_F(Load, TwoHundredClientsAndAHundredThousandStoredMessages) {
  std::vector<StreamPtr> crowd;
  for (int i = 0; i < 198; ++i) crowd.push_back(Connect("crowd:" + std::to_string(i), "crowd"));
  auto pub = Connect("loud", "loud");
  Send(pub, [](mqttio::Encoder& e) { return e.Publish(0, {"crowd/hello", "0", 0, 0}); });
  for (auto& c : crowd) ASSERT_EQ(Next(c)->Text.Topic, "crowd/hello");

  constexpr int kMessages = 100000;
  auto store = Connect("store", "store");
  auto received = asio::co_spawn(IoExecutor(), ReceiveNumbered(store, kMessages), asio::use_future);
  auto acks = asio::co_spawn(IoExecutor(), PublishNumbered(pub, kMessages, 64), asio::use_future);
  ASSERT_EQ(acks.wait_for(120s), std::future_status::ready);
  ASSERT_EQ(received.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(acks.get(), kMessages);
  auto got = received.get();
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), static_cast<std::size_t>(kMessages));  // none doubled
  EXPECT_EQ(server_.session("store")->size(), 0u);
}

TEST_F(Load, AClientThatDoesNotReadLosesItsQoS0CopiesAndStallsNobody) {
  std::uint64_t dropped = metersFor("flood").drop.Load();
  auto flooded = Connect("flooded", "flood");  // never reads
  auto reader = Connect("reader", "sub");
  auto pub = Connect("loud", "loud");
  std::string kilobyte(1024, 'k');
  auto readerGotLast = asio::co_spawn(IoExecutor(), [](StreamPtr s) -> Task<bool> {
    mqttio::Decoder d(*s);
    for (;;) {
      auto p = co_await d.Decode();
      if (!p) co_return false;
      if (p->Text.Topic == "ev/last") co_return true;
    }
  }(reader), asio::use_future);
  Send(pub, [&](mqttio::Encoder& e) -> Task<Error> {
    // The last one is QoS 1: its copies wait for room instead of being dropped.
    const mqttio::Text flood{"ev/flood", kilobyte, 0, 0}, last{"ev/last", "", 1, 1};
    for (int i = 0; i < 20000; ++i)
      if (Error err = co_await e.Publish(0, flood)) co_return err;
    co_return co_await e.Publish(0x02, last);
  });
  ASSERT_EQ(readerGotLast.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(readerGotLast.get());
  EXPECT_GT(metersFor("flood").drop.Load(), dropped);
}

TEST_F(Load, AReceiverThatNeitherStoresNorReadsIsCutOffAtItsBoundAndThePublisherGoesOn) {
  const std::uint64_t dropped = metersFor("flood").drop.Load();
  auto flooded = Connect("flooded", "flood");  // never reads, stores nothing
  auto store = Connect("store", "store");      // reads and acknowledges: the publisher goes at its pace
  auto pub = Connect("loud", "loud");
  const std::size_t before = HeapInUse();
  // Unbounded, the flooded client's backlog would keep every copy: 50 MB.
  constexpr int kMessages = 50000;
  auto received = asio::co_spawn(IoExecutor(), ReceiveNumbered(store, kMessages), asio::use_future);
  auto acks = asio::co_spawn(IoExecutor(), PublishNumbered(pub, kMessages, 64, 1000), asio::use_future);
  ASSERT_EQ(acks.wait_for(120s), std::future_status::ready);
  ASSERT_EQ(received.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(acks.get(), kMessages);  // the publisher went on, acknowledged throughout
  EXPECT_EQ(received.get().size(), static_cast<std::size_t>(kMessages));
  const std::size_t after = HeapInUse();
  EXPECT_LT((after - std::min(before, after)) / 1024, 16u * 1024) << "kB of heap above the start";  // the fixture's log takes some
  EXPECT_GT(metersFor("flood").drop.Load(), dropped);
  EXPECT_TRUE(EventuallyLogged("flooded < (backlog full: disconnected)"));
  // The broker closed the flooded connection: what it had written, then the end.
  std::string chunk(64 * 1024, '\0');
  for (;;) {
    flooded->SetReadDeadline(Clock::now() + 5s);
    auto n = RunSync(flooded->Read(asio::buffer(chunk)));
    if (n) continue;
    EXPECT_NE(n.error(), ErrTimeout);
    break;
  }
}

// The broker closes conn (within a few seconds) without having written anything.
bool ClosedWithoutAnswer(const StreamPtr& conn) {
  char b;
  conn->SetReadDeadline(Clock::now() + 5s);
  auto n = RunSync(conn->Read(asio::buffer(&b, 1)));
  return !n && n.error() != ErrTimeout;
}

TEST_F(Load, BadInputClosesOnlyTheOffendingConnection) {
  std::mt19937 random(7);
  std::string noise(4096, '\0');
  for (auto& b : noise) b = static_cast<char>(random());
  mqttio::Config hello{.Clean = true, .ClientId = "slow", .User = "sub"};
  testing::MemoryStream recorder(std::string("\x20\x02\x00\x00", 4));
  ASSERT_FALSE(RunSync(mqttio::Connect(recorder, hello)));
  const std::string connect = recorder.Written();
  struct Case {
    std::string name, bytes;
    std::chrono::milliseconds gap;  // between single bytes; zero: all at once
    std::string logged;             // the end of the line the broker logs, empty when any
  };
  const std::vector<Case> cases = {
      {"noise", noise, 0ms, ""},
      {"first packet not CONNECT", std::string("\xc0\x00", 2), 0ms, ": expected connect (got 12)"},
      {"oversized CONNECT", std::string("\x10\xff\xff\xff\x7f", 5), 0ms, ": mqtt: over sized packet"},
      // The one-second limit falls inside the body: a short packet.
      {"CONNECT byte by byte", connect, 100ms, ": mqtt: malformed stream"},
  };
  auto bystander = Connect("bystander", "sub");
  for (const auto& c : cases) {
    auto conn = Dial("bad");
    if (c.gap == 0ms) {
      EXPECT_TRUE(RunSync(conn->Write(asio::buffer(c.bytes)))) << c.name;
    } else {
      for (char b : c.bytes) {
        if (!RunSync(conn->Write(asio::buffer(&b, 1)))) break;
        std::this_thread::sleep_for(c.gap);
      }
    }
    EXPECT_TRUE(ClosedWithoutAnswer(conn)) << c.name;
    if (!c.logged.empty()) {
      EXPECT_TRUE(EventuallyLoggedEnding(c.logged)) << c.name;
    }
    Send(bystander, [](mqttio::Encoder& e) { return e.Ping(); });
    EXPECT_EQ(Next(bystander)->Type, mqttio::PINGRESP) << c.name;
  }
  // After the handshake, an oversized packet is logged with the client id.
  auto big = Connect("big", "sub");
  EXPECT_TRUE(RunSync(big->Write(asio::buffer(std::string("\x30\xff\xff\xff\x7f", 5)))));
  EXPECT_TRUE(EventuallyLogged("big > (oversized)"));
  Send(bystander, [](mqttio::Encoder& e) { return e.Ping(); });
  EXPECT_EQ(Next(bystander)->Type, mqttio::PINGRESP);
}

// A packet costs the broker what came of it, not what it declares: 2,000
// connections each declare a long packet and send a few bytes of it. Against
// the same with a short declared length, the most heap they take while the
// broker waits for the rest stays about the same; before the handshake, a
// length above what a CONNECT may take is refused at once.
TEST_F(Load, DeclaredLengthsCostNothingBeforeTheirBytesCome) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  constexpr int kSockets = 2000;
  if (lim.rlim_max < 2 * kSockets + 100) GTEST_SKIP() << "needs " << 2 * kSockets + 100 << " descriptors";
  const rlimit raised{std::max<rlim_t>(lim.rlim_cur, 2 * kSockets + 100), lim.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

  auto header = [](std::uint8_t first, std::size_t n) {
    std::string out(1, static_cast<char>(first));
    do {
      char digit = static_cast<char>(n & 0x7F);
      n >>= 7;
      if (n) digit = static_cast<char>(digit | 0x80);
      out.push_back(digit);
    } while (n);
    return out;
  };
  const std::string start("\x00\x04MQTT\x04\x02\x00\x00\x00\x05", 12);  // of a packet whose rest never comes
  struct Case {
    std::string name;
    bool connected;      // the handshake done first
    std::string bytes;   // sent on each connection
    std::string logged;  // what each connection ends with, if it is ended
  };
  const std::vector<Case> cases = {
      // The connect time-out ends these inside the packet.
      {"the yardstick: a short CONNECT", false, header(mqttio::CONNECT, start.size() + 8) + start, ": mqtt: malformed stream"},
      {"the longest CONNECT", false, header(mqttio::CONNECT, Server::kConnectLimit) + start, ": mqtt: malformed stream"},
      {"a longer first packet", false, header(mqttio::CONNECT, 199'999) + start, ": mqtt: over sized packet"},
      {"a long PUBLISH", true, header(mqttio::PUBLISH, 199'999) + start, ""},
  };
  std::size_t yardstick = 0;
  for (const auto& c : cases) {
    std::vector<StreamPtr> conns;
    for (int i = 0; i < kSockets; ++i) conns.push_back(c.connected ? Connect("long:" + std::to_string(i), "sub") : Dial("declared"));
    const std::size_t before = HeapInUse();
    for (const auto& conn : conns) ASSERT_TRUE(RunSync(conn->Write(asio::buffer(c.bytes)))) << c.name;
    // The most the heap holds while the broker reads what came and waits for
    // the rest (within the connect time-out, where there is one).
    std::size_t most = before;
    for (int i = 0; i < 180; ++i) {
      most = std::max(most, HeapInUse());
      std::this_thread::sleep_for(5ms);
    }
    const std::size_t grown = (most - before) / 1024;
    if (yardstick == 0) yardstick = grown;
    // Allocated up front, each would take what it declares: 17 MB and 400 MB.
    EXPECT_LT(grown, yardstick + 8 * 1024) << c.name << ": kB of heap above the start";
    if (!c.logged.empty()) {
      for (const auto& conn : conns) EXPECT_TRUE(ClosedWithoutAnswer(conn)) << c.name;
      EXPECT_TRUE(EventuallyLoggedEnding(c.logged)) << c.name;
    }
    for (auto& conn : conns) (void)conn->Close();
  }
}

}  // namespace
}  // namespace hya::mqtt
