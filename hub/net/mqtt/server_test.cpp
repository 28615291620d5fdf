#include "net/mqtt/server.hpp"

#include <set>

#include <gtest/gtest.h>

#include "testing/broker_fixture.hpp"

namespace hya::mqtt {
namespace {

using namespace std::chrono_literals;

TEST_F(Broker, PingSubscribeAndDisconnect) {
  auto c = Connect("c1", "sub");
  std::uint64_t pings = metersFor("sub").ping.Load();
  Send(c, [](mqttio::Encoder& e) { return e.Ping(); });
  EXPECT_EQ(Next(c)->Type, mqttio::PINGRESP);
  EXPECT_EQ(metersFor("sub").ping.Load(), pings + 1);
  Send(c, [](mqttio::Encoder& e) { return e.Subscribe(9, 1, {"a", "b", "c"}); });
  auto suback = Next(c);
  ASSERT_TRUE(suback);
  EXPECT_EQ(suback->Type, mqttio::SUBACK);
  EXPECT_EQ(suback->Text.Id, 9);
  EXPECT_EQ(suback->Text.Body, mqttio::Bytes(std::string(3, '\0')));
  Send(c, [](mqttio::Encoder& e) { return e.Disconnect(); });
  EXPECT_EQ(Next(c).error(), ErrEof);
  EXPECT_TRUE(Logged("c1 > disconnect"));
}

TEST_F(Broker, RoutesByReceiveRulesAndRefusesTopicsOutsidePublish) {
  auto sub = Connect("s", "sub");
  auto pub = Connect("p", "pub");
  Send(pub, [](mqttio::Encoder& e) { return e.Publish(0, {"cmd/x", "no", 0, 0}); });  // refused
  Send(pub, [](mqttio::Encoder& e) { return e.Publish(0, {"ev/a", "yes", 0, 0}); });
  auto got = Next(sub);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text, (mqttio::Text{"ev/a", "yes", 0, 0}));
  EXPECT_TRUE(Logged("p > qos0 cmd/x (rejected by policy)"));
}

TEST_F(Broker, StoredCopiesAreAcknowledgedEndToEnd) {
  auto store = Connect("store", "store");
  auto pub = Connect("p", "pub");
  Send(pub, [](mqttio::Encoder& e) { return e.Publish(0x02, {"ev/b", "m", 1, 0x0102}); });
  auto got = Next(store);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text.QoS, 1);
  EXPECT_GE(got->Text.Id, 3);
  EXPECT_EQ(Next(pub, 30ms).error(), ErrTimeout);  // no PUBACK before the receiver's
  pub->SetReadDeadline({});
  Send(store, [id = got->Text.Id](mqttio::Encoder& e) { return e.Puback(id); });
  auto ack = Next(pub);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Type, mqttio::PUBACK);
  EXPECT_EQ(ack->Text.Id, 0x0102);
}

TEST_F(Broker, UnstoredCopiesAreQoS0AndThePublisherIsAcknowledgedAtOnce) {
  auto sub = Connect("s", "sub");
  auto pub = Connect("p", "pub");
  Send(pub, [](mqttio::Encoder& e) { return e.Publish(0x02, {"ev/c", "m", 1, 5}); });
  auto got = Next(sub);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text.QoS, 0);
  auto ack = Next(pub);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Text.Id, 5);
}

TEST_F(Broker, DeadLettersAreAcknowledgedAndRefusedPublishesNever) {
  std::uint64_t dead = metersFor("pub").errDeadLetter.Load();
  auto pub = Connect("p", "pub");
  Send(pub, [](mqttio::Encoder& e) { return e.Publish(0x02, {"cmd/refused", "m", 1, 1}); });
  Send(pub, [](mqttio::Encoder& e) { return e.Publish(0x02, {"ev/nobody", "m", 1, 2}); });
  auto ack = Next(pub);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Type, mqttio::PUBACK);
  EXPECT_EQ(ack->Text.Id, 2);
  EXPECT_EQ(Next(pub, 50ms).error(), ErrTimeout);
  EXPECT_EQ(metersFor("pub").errDeadLetter.Load(), dead + 1);
}

// A policy's full store evicts one stored message for each new one: the
// eviction is logged under the receiver's client id with the packet id and
// topic, counted, and ends that message's part in its publisher's PUBACK.
TEST_F(Broker, AFullPolicyStoreLogsAndCountsEachEviction) {
  auto small = Make({"ev/#"}, {}, {"ev/#"});
  small->StoreSize = 2;
  config::Normalize(*small);
  server_.SetSessionByPolicy("store", *small);
  const metric::Rate evicted = metric::NewError("mqtt.storeFull", "", {"store", "store"}).second;
  const std::uint64_t before = evicted.Load();
  auto store = Connect("store", "store");
  auto pub = Connect("p", "pub");
  std::vector<ControlPacket> got;  // stored and never acknowledged
  for (std::uint16_t id = 1; id <= 3; ++id) {
    Send(pub, [id](mqttio::Encoder& e) { return e.Publish(0x02, {"ev/e" + std::to_string(id), "m", 1, id}); });
    auto p = Next(store);
    ASSERT_TRUE(p);
    got.push_back(*p);
  }
  EXPECT_EQ(evicted.Load(), before + 1);
  // The one evicted is one of the two stored before the third came.
  const std::size_t gone = got[0].Text.Id < got[1].Text.Id ? 0 : 1;
  EXPECT_TRUE(EventuallyLogged(fmt::format("store qos1[{:04x}] {} evicted: mqtt: session store full", got[gone].Text.Id,
                                           got[gone].Text.Topic)));
  auto ack = Next(pub);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Type, mqttio::PUBACK);
  EXPECT_EQ(ack->Text.Id, gone + 1);
  EXPECT_EQ(Next(pub, 50ms).error(), ErrTimeout);  // the two still stored wait for the receiver
}

TEST_F(Broker, SessionPresentIsTheClientsCleanFlagInverted) {
  for (bool clean : {true, false}) {
    auto conn = Dial("nostore");
    Send(conn, [clean](mqttio::Encoder& e) { return e.Connect({.Clean = clean, .ClientId = "nostore", .User = "sub"}); });
    conn->SetReadDeadline(Clock::now() + 5s);
    mqttio::Decoder d(*conn);
    auto connack = RunSync(d.Deserialize());
    ASSERT_TRUE(connack);
    EXPECT_EQ(connack->front(), 0x20);
    EXPECT_EQ(connack->substr(connack->size() - 2), (std::string{clean ? '\0' : '\1', '\0'})) << clean;
  }
}

TEST_F(Broker, StoredMessagesAreResentAtTheNextConnection) {
  ASSERT_NO_FATAL_FAILURE(LeaveUnacknowledged("ev/d"));
  auto again = Connect("store", "store", /*clean=*/false);
  auto resent = Next(again);
  ASSERT_TRUE(resent);
  EXPECT_EQ(resent->Text.Topic, "ev/d");
  EXPECT_EQ(resent->Text.QoS, 1);
}

// A copy routed to a client after it was admitted and before its resend (here:
// while its CONNACK waits for a reader, as the in-process pipe holds nothing)
// goes out once, through the queue; the resend covers what was stored before.
TEST_F(Broker, ACopyRoutedBeforeTheResendIsSentOnce) {
  ASSERT_NO_FATAL_FAILURE(LeaveUnacknowledged("ev/old"));
  auto again = Dial("store");
  Send(again, [](mqttio::Encoder& e) { return e.Connect({.ClientId = "store", .User = "store"}); });
  ASSERT_TRUE(Eventually([&] { return LoggedTimes("store connected") == 2; }));
  auto pub = Connect("p2", "pub");
  Send(pub, [](mqttio::Encoder& e) { return e.Publish(0x02, {"ev/new", "", 1, 2}); });
  ASSERT_TRUE(Eventually([&] { return server_.session("store")->size() == 2; }));
  Send(pub, [](mqttio::Encoder& e) { return e.Publish(0, {"ev/last", "", 0, 0}); });

  again->SetReadDeadline(Clock::now() + 5s);
  mqttio::Decoder d(*again);
  std::vector<std::pair<int, std::string>> got;  // first byte, topic
  for (int i = 0; i < 4; ++i) {
    auto raw = RunSync(d.Deserialize());
    ASSERT_TRUE(raw) << raw.error().Text();
    auto p = mqttio::DecodePacket(*raw);
    ASSERT_TRUE(p);
    got.emplace_back(static_cast<std::uint8_t>(raw->front()), p->Text.Topic);
  }
  const std::vector<std::pair<int, std::string>> want = {{0x20, ""}, {0x3A, "ev/old"}, {0x32, "ev/new"}, {0x30, "ev/last"}};
  EXPECT_EQ(got, want);
}

TEST_F(Broker, ANewerConnectionTakesOverTheClientId) {
  auto first = Connect("same", "sub");
  auto second = Connect("same", "sub");
  EXPECT_EQ(Next(first).error(), ErrEof);
  // The newer client is still routed to after the older one's end.
  auto pub = Connect("p", "pub");
  Send(pub, [](mqttio::Encoder& e) { return e.Publish(0, {"ev/t", "x", 0, 0}); });
  auto got = Next(second);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text.Topic, "ev/t");
}

TEST_F(Broker, RefusedAndSilentConnectionsAreClosedWithoutConnack) {
  auto conn = RunSync(net_->Dial(Context(), "x", "hub"));
  ASSERT_TRUE(conn);
  EXPECT_EQ(RunSync(mqttio::Connect(**conn, {.ClientId = "x", .User = "stranger"})), ErrEof);

  auto silent = RunSync(net_->Dial(Context(), "quiet", "hub"));
  ASSERT_TRUE(silent);
  char b;
  (*silent)->SetReadDeadline(Clock::now() + 5s);
  EXPECT_EQ(RunSync((*silent)->Read(asio::buffer(&b, 1))).error(), ErrEof);  // after ConnectTimeout (1 s)
}

// Over a socket the broker writes to an idle receiver from the publisher's
// thread, and through a writing task of the client's on the in-process network.
class BrokerOverEither : public Broker, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    Broker::SetUp();
    if (GetParam() == "socket") DialOverSockets();
  }
};

INSTANTIATE_TEST_SUITE_P(Transport, BrokerOverEither, ::testing::Values("pipe", "socket"),
                         [](const auto& info) { return info.param; });

TEST_P(BrokerOverEither, IdleClientsAreDisconnectedAndTrafficKeepsThemConnected) {
  std::uint64_t before = metersFor("idle").errIdleTimeout.Load();
  auto busy = Connect("busy", "idle");
  auto quiet = Connect("quiet", "idle");
  auto pub = Connect("p", "pub");
  // Messages every 50 ms keep "busy" connected well past its 200 ms idle time, and "quiet" too: it receives them.
  for (int i = 0; i < 8; ++i) {
    Send(pub, [](mqttio::Encoder& e) { return e.Publish(0, {"ev/tick", "t", 0, 0}); });
    ASSERT_TRUE(Next(busy)) << i;
    ASSERT_TRUE(Next(quiet)) << i;
    RunSync([]() -> Task<> { co_await Select(After(50ms)); }());
  }
  // Then nothing for longer than the idle time.
  EXPECT_EQ(Next(quiet, 3s).error(), ErrEof);
  EXPECT_EQ(Next(busy, 3s).error(), ErrEof);
  EXPECT_EQ(metersFor("idle").errIdleTimeout.Load(), before + 2);
}

TEST_F(Broker, CloseEndsEveryClientAndIsHarmlessTwice) {
  auto a = Connect("a", "sub");
  auto b = Connect("b", "pub");
  EXPECT_FALSE(server_.Close());
  EXPECT_FALSE(server_.Close());
  EXPECT_EQ(Next(a).error(), ErrEof);
  EXPECT_EQ(Next(b).error(), ErrEof);
  EXPECT_EQ(serving_.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace hya::mqtt

namespace hya::mqtt {
namespace {

// A crowd of clients whose policy receives none of the traffic gets none of
// it; every receiving policy still gets each message once and in order, and a
// QoS 1 message is acknowledged once exactly its storing receivers have.
TEST_F(Broker, RoutingReachesOnlyThePoliciesThatReceive) {
  policies_["crowd"] = Make({"crowd/#"}, {"crowd/#"});
  policies_["store2"] = Make({"ev/+"}, {}, {"ev/#"});
  for (const char* name : {"crowd", "store2"}) {
    config::Normalize(*policies_[name]);
    server_.SetSessionByPolicy(name, *policies_[name]);
  }
  constexpr int kCrowd = 5000;
  std::vector<StreamPtr> crowd;
  for (int i = 0; i < kCrowd; ++i) crowd.push_back(Connect("crowd:" + std::to_string(i), "crowd"));
  auto subA = Connect("a", "sub");
  auto subB = Connect("b", "sub");
  auto store = Connect("store", "store");
  auto store2 = Connect("store2", "store2");
  auto pub = Connect("p", "pub");

  constexpr int kMessages = 20;
  for (int i = 0; i < kMessages; ++i) {
    const auto pubId = static_cast<std::uint16_t>(100 + i);
    Send(pub, [&](mqttio::Encoder& e) { return e.Publish(i % 2 ? 0x02 : 0, {"ev/" + std::to_string(i), "m", 0, pubId}); });
    for (const auto& s : {subA, subB}) {
      auto got = Next(s);
      ASSERT_TRUE(got) << i;
      EXPECT_EQ(got->Text.Topic, "ev/" + std::to_string(i));
      EXPECT_EQ(got->Text.QoS, 0);
    }
    std::vector<std::uint16_t> stored;
    for (const auto& s : {store, store2}) {
      auto got = Next(s);
      ASSERT_TRUE(got) << i;
      EXPECT_EQ(got->Text.Topic, "ev/" + std::to_string(i));
      EXPECT_EQ(got->Text.QoS, i % 2);
      stored.push_back(got->Text.Id);
    }
    if (i % 2 == 0) continue;
    // The QoS 1 message: acknowledged by the publisher only after both stores have.
    Send(store, [id = stored[0]](mqttio::Encoder& e) { return e.Puback(id); });
    EXPECT_EQ(Next(pub, 30ms).error(), ErrTimeout) << i;
    Send(store2, [id = stored[1]](mqttio::Encoder& e) { return e.Puback(id); });
    auto ack = Next(pub);
    ASSERT_TRUE(ack) << i;
    EXPECT_EQ(ack->Type, mqttio::PUBACK);
    EXPECT_EQ(ack->Text.Id, pubId);
  }
  // A QoS 1 message that only the crowd receives waits for none of it (it stores nothing).
  auto loud = Connect("crowd", "crowd");
  Send(loud, [](mqttio::Encoder& e) { return e.Publish(0x02, {"crowd/last", "", 1, 9}); });
  for (int i = 0; i < kCrowd; ++i) {
    auto first = Next(crowd[i]);
    ASSERT_TRUE(first) << i;
    ASSERT_EQ(first->Text.Topic, "crowd/last") << "client " << i << " got something before";
  }
  std::multiset<std::uint8_t> types;  // its own copy, and the acknowledgement
  for (int i = 0; i < 2; ++i) {
    auto p = Next(loud);
    ASSERT_TRUE(p);
    types.insert(p->Type);
  }
  EXPECT_EQ(types, (std::multiset<std::uint8_t>{mqttio::PUBLISH, mqttio::PUBACK}));
  for (const auto& s : {subA, subB, store, store2}) EXPECT_EQ(Next(s, 30ms).error(), ErrTimeout);
  for (auto& c : crowd) EXPECT_FALSE(c->Close());
}

}  // namespace
}  // namespace hya::mqtt
