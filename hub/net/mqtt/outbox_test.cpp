#include "net/mqtt/outbox.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "net/mqtt/server.hpp"
#include "testing/memory_stream.hpp"

namespace hya::mqtt {
namespace {

using testing::MemoryStream;

// A client's outbox over a memory stream, with its log lines kept.
struct Fixture {
  std::shared_ptr<MemoryStream> conn = std::make_shared<MemoryStream>();
  std::shared_ptr<TaskGroup> tasks = std::make_shared<TaskGroup>(Context());
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<Outbox> out = Outbox::Make(conn, std::make_shared<Queue<mqttio::Text>>(4),
                                             std::make_shared<Queue<std::uint16_t>>(4), tasks, {"c", &metersFor("outbox")},
                                             [this](std::string_view l) {
                                               std::lock_guard lock(mu);
                                               lines.emplace_back(l);
                                             });
  ~Fixture() {
    tasks->Cancel();
    EXPECT_TRUE(RunSync(tasks->Wait(std::chrono::seconds(2))));
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  // What reached the connection, one "topic" or "puback id" per packet.
  std::vector<std::string> Packets() {
    std::vector<std::string> got;
    std::string all = conn->Written();
    std::string_view rest = all;
    while (auto f = mqttio::FramePacket(rest)) {
      auto p = mqttio::DecodePacket(f->first, f->remaining);
      rest.remove_prefix(f->size);
      if (!p) return {"undecodable"};
      if (p->Type == mqttio::PUBACK) got.push_back("puback " + std::to_string(p->Text.Id));
      else if (p->Type == mqttio::PINGRESP) got.push_back("pong");
      else got.push_back(p->Text.Topic);
    }
    return got;
  }
};

mqttio::Text Message(std::string topic) { return {.Topic = std::move(topic), .Body = "body"}; }

TEST(Outbox, TheLoopWritesFirstThenWhoeverRoutesToAnIdleWriterWritesAtOnce) {
  Fixture f;
  f.conn->takeNow = 1 << 20;
  // The loop holds the writer from the start: what is routed meanwhile waits for it.
  EXPECT_TRUE(f.out->Offer(Message("a")));
  f.out->Put({.Topic = "b", .Body = "x", .QoS = 1, .Id = 9});
  EXPECT_TRUE(f.conn->writes.empty());
  EXPECT_FALSE(RunSync(f.out->WriteAll()));
  EXPECT_EQ(f.Packets(), (std::vector<std::string>{"a", "b"}));

  // Now nobody writes: the router writes on its own thread, one write each.
  EXPECT_TRUE(f.out->Offer(Message("c")));
  ASSERT_TRUE(f.out->Acks()->Put(7));
  EXPECT_EQ(f.Packets(), (std::vector<std::string>{"a", "b", "c", "puback 7"}));
  EXPECT_EQ(f.conn->writes.size(), 4u + 2u);  // the loop's gathering write, a piece at a time here; then one write each
  EXPECT_EQ(f.Lines(), (std::vector<std::string>{"c < qos0 a", "c < qos1[0009] b", "c < qos0 c", "c < puback[0007]"}));
}

TEST(Outbox, KicksInABatchGoOutTogetherWhenItEnds) {
  Fixture f;
  f.conn->takeNow = 1 << 20;
  ASSERT_FALSE(RunSync(f.out->WriteAll()));
  {
    Outbox::Batch outer;
    Outbox::Batch inner;  // only the outermost batch writes
    for (auto t : {"a", "b", "c"}) EXPECT_TRUE(f.out->Offer(Message(t)));
    EXPECT_TRUE(f.conn->writes.empty());
  }
  ASSERT_EQ(f.conn->writes.size(), 1u);
  EXPECT_EQ(f.Packets(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Outbox, WhatTheConnectionDoesNotTakeNowIsHandedToTheLoop) {
  Fixture f;
  ASSERT_FALSE(RunSync(f.out->WriteAll()));
  f.conn->takeNow = 5;
  EXPECT_TRUE(f.out->Offer(Message("topic")));
  EXPECT_EQ(f.conn->Written().size(), 5u);
  EXPECT_TRUE(f.Lines().empty()) << "logged before it was written";
  // Routed while the loop holds the writer: queued behind the rest, and a full queue drops.
  for (auto t : {"2", "3", "4", "5"}) EXPECT_TRUE(f.out->Offer(Message(t)));
  EXPECT_FALSE(f.out->Offer(Message("6")));
  ASSERT_TRUE(f.out->Handed().TryReceive());

  // An answer of the loop's goes out after the packet that was cut, not inside it.
  EXPECT_TRUE(f.out->Claim());
  EXPECT_FALSE(RunSync(f.out->FinishHanded()));
  EXPECT_FALSE(RunSync(f.out->Encoder().Pong()));
  EXPECT_FALSE(RunSync(f.out->WriteAll()));
  EXPECT_EQ(f.Packets(), (std::vector<std::string>{"topic", "pong", "2", "3", "4", "5"}));
  EXPECT_EQ(f.Lines().front(), "c < qos0 topic");
  // The loop let the writer go again.
  f.conn->takeNow = 1 << 20;
  EXPECT_TRUE(f.out->Offer(Message("7")));
  EXPECT_EQ(f.Packets().back(), "7");
  EXPECT_FALSE(f.out->Handed().TryReceive());
}

TEST(Outbox, AFailedWriteIsLoggedAndEndsTheConnectionThroughTheLoop) {
  Fixture f;
  ASSERT_FALSE(RunSync(f.out->WriteAll()));
  const Error broken = Error::New("broken pipe");
  f.conn->failWrites = broken;
  EXPECT_TRUE(f.out->Offer(Message("a")));
  EXPECT_EQ(f.Lines(), (std::vector<std::string>{"c < qos0 a (failed: broken pipe)"}));
  ASSERT_TRUE(f.out->Handed().TryReceive());
  EXPECT_EQ(RunSync(f.out->WriteAll()), broken);

  // Once the connection's writing is over, nothing more is written or logged.
  f.conn->failWrites = {};
  f.conn->takeNow = 1 << 20;
  f.out->End();
  EXPECT_TRUE(f.out->Offer(Message("b")));
  EXPECT_TRUE(f.conn->writes.empty());
  EXPECT_EQ(f.Lines().size(), 1u);
}

// A stream whose non-waiting write holds until it is let go: a router stays
// in the middle of a write.
class HeldStream final : public ForwardingStream {
 public:
  explicit HeldStream(StreamPtr s) : ForwardingStream(std::move(s)) {}
  Result<std::size_t> TryWriteV(std::span<const asio::const_buffer> pieces) override {
    entered.set_value();
    release.get_future().wait();
    return s_->TryWriteV(pieces);
  }
  std::promise<void> entered, release;
};

TEST(Outbox, TheLoopThatAsksWhileARouterWritesIsHandedTheWriterAfterIt) {
  Fixture f;
  f.conn->takeNow = 1 << 20;
  auto held = std::make_shared<HeldStream>(f.conn);
  auto out = Outbox::Make(held, std::make_shared<Queue<mqttio::Text>>(4), std::make_shared<Queue<std::uint16_t>>(4),
                          f.tasks, {"c", &metersFor("outbox")}, {});
  ASSERT_FALSE(RunSync(out->WriteAll()));
  std::thread router([&] { EXPECT_TRUE(out->Offer(Message("a"))); });
  held->entered.get_future().wait();
  EXPECT_FALSE(out->Claim());
  EXPECT_FALSE(out->Handed().TryReceive());
  held->release.set_value();
  router.join();
  EXPECT_TRUE(out->Handed().TryReceive()) << "the router handed the writer to the loop";
  EXPECT_EQ(f.Packets(), (std::vector<std::string>{"a"}));
  // The loop holds it now: routing queues, and the loop's write lets it go.
  EXPECT_TRUE(out->Offer(Message("b")));
  EXPECT_EQ(f.Packets().size(), 1u);
  EXPECT_FALSE(RunSync(out->WriteAll()));
  EXPECT_EQ(f.Packets(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace hya::mqtt
