#include "net/mqtt/outbox.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "net/mqtt/server.hpp"
#include "testing/memory_stream.hpp"

namespace hya::mqtt {
namespace {

using testing::MemoryStream;
using namespace std::string_literals;

// A client's outbox over a memory stream, with its log lines kept.
struct Fixture {
  std::shared_ptr<MemoryStream> conn = std::make_shared<MemoryStream>();
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<Outbox> out = Make(conn);
  ~Fixture() { Ended(out); }

  // An outbox over stream that logs here.
  std::shared_ptr<Outbox> Make(StreamPtr stream) {
    return Outbox::Make(std::move(stream), std::make_shared<Queue<mqttio::Text>>(4),
                        std::make_shared<Queue<std::uint16_t>>(4), Context(), {"c", &metersFor("outbox")},
                        [this](std::string_view l) {
                          std::lock_guard lock(mu);
                          lines.emplace_back(l);
                        });
  }
  // Ends o's tasks: none is left running.
  static void Ended(const std::shared_ptr<Outbox>& o) {
    if (auto tasks = o->EndTasks()) {
      EXPECT_TRUE(RunSync(tasks->Wait(std::chrono::seconds(2))));
    }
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
      else if (p->Type == mqttio::SUBACK) got.push_back("suback " + std::to_string(p->Text.Id));
      else got.push_back(p->Text.Topic);
    }
    return got;
  }
};

mqttio::Text Message(std::string topic) { return {.Topic = std::move(topic), .Body = "body"}; }

Outbox::Answer Ping() { return {mqttio::PINGREQ}; }

TEST(Outbox, TheConnectionWritesFirstThenWhoeverRoutesToAnIdleWriterWritesAtOnce) {
  Fixture f;
  f.conn->takeNow = 1 << 20;
  // The connection's task holds the writer from the start: what is routed meanwhile waits for it.
  EXPECT_TRUE(f.out->Offer(Message("a")));
  f.out->Put({.Topic = "b", .Body = "x", .QoS = 1, .Id = 9});
  EXPECT_TRUE(f.conn->writes.empty());
  EXPECT_FALSE(RunSync(f.out->WriteAll()));
  EXPECT_EQ(f.Packets(), (std::vector<std::string>{"a", "b"}));

  // Now nobody writes: the router writes on its own thread, one write each.
  EXPECT_TRUE(f.out->Offer(Message("c")));
  ASSERT_TRUE(f.out->Acks()->Put(7));
  EXPECT_EQ(f.Packets(), (std::vector<std::string>{"a", "b", "c", "puback 7"}));
  EXPECT_EQ(f.conn->writes.size(), 4u + 2u);  // the connection's gathering write, a piece at a time here; then one write each
  EXPECT_EQ(f.Lines(), (std::vector<std::string>{"c < qos0 a", "c < qos1[0009] b", "c < qos0 c", "c < puback[0007]"}));
  auto tasks = f.out->EndTasks();  // made for the acknowledgements' feeder
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->Running(), 0u) << "a connection that keeps up needs no task";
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

// A stream whose waiting writes wait until the gate opens.
class GatedStream final : public ForwardingStream {
 public:
  explicit GatedStream(StreamPtr s) : ForwardingStream(std::move(s)) { std::tie(gate_, open_) = WithCancel(Context()); }
  Task<Result<std::size_t>> WriteV(std::span<const asio::const_buffer> pieces) override {
    (void)co_await Select(Done(gate_));
    co_return co_await s_->WriteV(pieces);
  }
  void Open() { open_(); }

 private:
  Context gate_;
  CancelFunc open_;
};

TEST(Outbox, WhatTheConnectionDoesNotTakeNowIsFinishedByATaskInOrder) {
  Fixture f;
  auto gated = std::make_shared<GatedStream>(f.conn);
  auto out = f.Make(gated);
  ASSERT_FALSE(RunSync(out->WriteAll()));
  f.conn->takeNow = 5;
  EXPECT_TRUE(out->Offer(Message("topic")));
  EXPECT_EQ(f.conn->Written().size(), 5u);
  EXPECT_TRUE(f.Lines().empty()) << "logged before it was written";
  // Routed while that task holds the writer: queued behind the rest, and a full queue drops.
  for (auto t : {"2", "3", "4", "5"}) EXPECT_TRUE(out->Offer(Message(t)));
  EXPECT_FALSE(out->Offer(Message("6")));
  Outbox::Answer ping = Ping();
  EXPECT_TRUE(out->TryAnswer(ping));

  gated->Open();
  // The finishing task does not watch its group: it ends on its own, once the queues are empty.
  auto tasks = out->EndTasks();
  ASSERT_TRUE(tasks) << "a task finishes the write";
  ASSERT_TRUE(RunSync(tasks->Wait(std::chrono::seconds(2))));
  // The answer goes out right after the packet that was cut, not inside it, and
  // before the messages queued behind that packet.
  EXPECT_EQ(f.Packets(), (std::vector<std::string>{"topic", "pong", "2", "3", "4", "5"}));
  EXPECT_EQ(f.Lines().front(), "c < qos0 topic");
  // The writer is free again: the router writes at once.
  f.conn->takeNow = 1 << 20;
  EXPECT_TRUE(out->Offer(Message("7")));
  EXPECT_EQ(f.Packets().back(), "7");
}

TEST(Outbox, AnswersWaitForRoomWhileTheWriterIsBusy) {
  Fixture f;
  f.conn->takeNow = 1 << 20;
  // The connection's task holds the writer: four answers fill the queue and a fifth waits.
  for (int i = 0; i < 4; ++i) {
    Outbox::Answer a = Ping();
    EXPECT_TRUE(f.out->TryAnswer(a));
  }
  Outbox::Answer fifth = {mqttio::SUBSCRIBE, 3, 2};
  EXPECT_FALSE(f.out->TryAnswer(fifth));
  auto waiting = asio::co_spawn(IoExecutor(), f.out->WaitAnswer(fifth), asio::use_future);
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_FALSE(RunSync(f.out->WriteAll()));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(f.Packets(), (std::vector<std::string>{"pong", "pong", "pong", "pong", "suback 3"}));
  EXPECT_TRUE(f.conn->Written().ends_with("\x90\x04\x00\x03\x00\x00"s)) << "QoS 0 granted to each of its two filters";
}

TEST(Outbox, AFailedWriteEndsTheConnectionsWritingAndClosesIt) {
  Fixture f;
  ASSERT_FALSE(RunSync(f.out->WriteAll()));
  const Error broken = Error::New("broken pipe");
  f.conn->failWrites = broken;
  EXPECT_TRUE(f.out->Offer(Message("a")));
  EXPECT_EQ(f.Lines(), (std::vector<std::string>{"c < qos0 a (failed: broken pipe)"}));
  EXPECT_EQ(f.out->Failed(), broken);
  EXPECT_EQ(f.conn->closes, 1) << "the reader sees the end";

  // Nothing more is written or logged, and an answer finds no room.
  f.conn->failWrites = {};
  f.conn->takeNow = 1 << 20;
  EXPECT_TRUE(f.out->Offer(Message("b")));
  Outbox::Answer ping = Ping();
  EXPECT_FALSE(f.out->TryAnswer(ping));
  EXPECT_FALSE(RunSync(f.out->WaitAnswer(ping)));
  EXPECT_TRUE(f.conn->writes.empty());
  EXPECT_EQ(f.Lines().size(), 1u);
}

TEST(Outbox, AnAnswerThatFailsIsLoggedAsAnExternalError) {
  Fixture f;
  ASSERT_FALSE(RunSync(f.out->WriteAll()));
  f.conn->failWrites = Error::New("broken pipe");
  Outbox::Answer ping = Ping();
  EXPECT_TRUE(f.out->TryAnswer(ping));
  EXPECT_EQ(f.Lines(), (std::vector<std::string>{"external error: 12: broken pipe"}));
  EXPECT_EQ(f.out->Failed(), f.conn->failWrites);
}

// A stream whose non-waiting write holds until it is let go: a router stays
// in the middle of a write.
class HeldStream final : public ForwardingStream {
 public:
  explicit HeldStream(StreamPtr s) : ForwardingStream(std::move(s)) {}
  Result<std::size_t> TryWriteV(std::span<const asio::const_buffer> pieces) override {
    if (!held_) return s_->TryWriteV(pieces);
    held_ = false;
    entered.set_value();
    release.get_future().wait();
    return s_->TryWriteV(pieces);
  }
  std::promise<void> entered, release;

 private:
  bool held_ = true;
};

TEST(Outbox, WhatIsQueuedWhileARouterWritesGoesOutBeforeItLetsGo) {
  Fixture f;
  f.conn->takeNow = 1 << 20;
  auto held = std::make_shared<HeldStream>(f.conn);
  auto out = f.Make(held);
  ASSERT_FALSE(RunSync(out->WriteAll()));
  std::thread router([&] { EXPECT_TRUE(out->Offer(Message("a"))); });
  held->entered.get_future().wait();
  Outbox::Answer ping = Ping();
  EXPECT_TRUE(out->TryAnswer(ping));
  EXPECT_TRUE(out->Offer(Message("b")));
  held->release.set_value();
  router.join();
  EXPECT_EQ(f.Packets(), (std::vector<std::string>{"a", "pong", "b"})) << "written by the router before it let go, answers first";
  EXPECT_EQ(out->EndTasks(), nullptr) << "and no task was needed";
}

}  // namespace
}  // namespace hya::mqtt
