/*
 * Tests the MQTT client against a broker played by the test over an in-process pipe pair, and once
 * against the real broker fixture. Scripted gives the client a Dial that returns one pipe end
 * already connected at the MQTT level, and hands the other end to the test as a Peer through a
 * promise. Peer reads whole packets under a read deadline, raw or decoded, and writes packets
 * through an encoder run on the I/O executor. The cases cover filter expansion, subscription ids,
 * resending of stored QoS 1 messages, acknowledgement of incoming QoS 1 only, status counts and
 * JSON, time formatting, keep-alive pings, and the errors that end Serve.
 */
#include "net/mqtt/client.hpp"

#include <future>

#include <gtest/gtest.h>

#include "net/pipe/pipe.hpp"
#include "testing/broker_fixture.hpp"

namespace hya::mqtt {
namespace {

// The broker's end of one client connection, played by the test.
struct Peer {
  StreamPtr end;
  // Returns the packet's bytes undecoded, so a test can check the fixed header byte; the deadline
  // makes a silent client fail the read after bound instead of hanging the test.
  Result<std::string> Raw(Clock::duration bound = 5s) {
    end->SetReadDeadline(Clock::now() + bound);
    mqttio::Decoder d(*end);
    return RunSync(d.Deserialize());
  }
  Result<ControlPacket> Next(Clock::duration bound = 5s) {
    auto raw = Raw(bound);
    if (!raw) return std::unexpected(raw.error());
    return mqttio::DecodePacket(*raw);
  }
  void Send(std::function<Task<Error>(mqttio::Encoder&)> op) {
    auto run = [](StreamPtr s, std::function<Task<Error>(mqttio::Encoder&)> op) -> Task<Error> {
      mqttio::Encoder e(*s);
      co_return co_await op(e);
    };
    // A pipe write ends when the client has read it all; the client always reads.
    auto sent = asio::co_spawn(IoExecutor(), run(end, std::move(op)), asio::use_future);
    ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(sent.get());
  }
};

// A client whose Dial hands over one end of a pipe pair, already connected
// at the MQTT level with settings, and keeps the other end for the test.
struct Scripted {
  explicit Scripted(mqttio::Config settings, std::shared_ptr<Publisher> pub = nullptr) {
    client->Publisher = pub;
    // The promise can be fulfilled only once, so each Scripted supports a single connection; a
    // second Dial would throw. Dial captures this, so the Scripted must outlive Serve.
    client->Dial = [this, settings](Context) -> Task<Result<StreamPtr>> {
      auto [a, b] = pipe::NewPair({"in", "client"}, {"in", "broker"});
      peers.set_value(Peer{b});
      // With Client::Config unset, the client sends no CONNECT and treats the stream as already
      // connected with these settings.
      co_return std::make_shared<mqttio::Conn>(a, settings);
    };
    std::tie(ctx, cancel) = WithCancel(Context());
  }
  // Handler and the filter lists must be set before Start, because Serve reads them on connecting.
  void Start() { served = asio::co_spawn(IoExecutor(), client->Serve(ctx), asio::use_future); }
  Peer Connected() {
    auto f = peers.get_future();
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    return f.get();
  }
  std::shared_ptr<Client> client = std::make_shared<Client>();
  std::promise<Peer> peers;
  Context ctx;
  CancelFunc cancel;
  std::future<Error> served;
};

TEST(Client, ExpandsItsFiltersResendsWhatWasStoredOfflineAndAcknowledgesQoS1Only) {
  auto pub = std::make_shared<Publisher>(10, 3);
  Scripted s({.KeepAlive = 0, .ClientId = "abc"}, pub);
  s.client->SubsQoS1 = {"cmd/hyagent/%c/req/#"};
  std::vector<mqttio::Text> handled;
  std::mutex mu;
  s.client->Handler = std::make_shared<HandlerFunc>([&](Context, mqttio::Text m) -> Task<> {
    std::lock_guard lock(mu);
    handled.push_back(m);
    co_return;
  });

  // Offline: QoS 0 fails at once, QoS 1 is stored.
  auto lost = RunSync(pub->Publish(0, "ev/a", "x"));
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->Err(), ErrOffline);
  auto kept = RunSync(pub->Publish(1, "ev/b", "stored"));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->Done().IsDone());
  auto offline = pub->Status();
  EXPECT_FALSE(offline.Online);
  EXPECT_EQ(offline.QueueCount, 1);
  // Before any connection, the Publisher already has an offline time but no online time.
  EXPECT_TRUE(offline.LastOffline && !offline.LastOnline);

  s.Start();
  Peer broker = s.Connected();
  auto sub = broker.Next();
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->Type, mqttio::SUBSCRIBE);
  // Id 2 belongs to the QoS 1 subscription even when there are no QoS 0 filters.
  EXPECT_EQ(sub->Text.Id, 2);
  EXPECT_EQ(sub->Subs, std::vector<std::string>{"cmd/hyagent/abc/req/#"});
  auto resent = broker.Raw();
  ASSERT_TRUE(resent);
  EXPECT_EQ(static_cast<std::uint8_t>(resent->front()), 0x3A);  // PUBLISH, duplicate, QoS 1
  auto resentText = mqttio::DecodePacket(*resent);
  EXPECT_EQ(resentText->Text.Topic, "ev/b");
  broker.Send([id = resentText->Text.Id](mqttio::Encoder& e) { return e.Puback(id); });
  // The token completes without error once the broker acknowledges the resent id.
  EXPECT_FALSE(RunSync(kept->Wait(WithTimeout(Context(), 5s).first)));

  auto online = pub->Status();
  EXPECT_TRUE(online.Online);
  // Going online leaves the earlier offline time unchanged.
  EXPECT_EQ(online.LastOffline, offline.LastOffline);
  EXPECT_TRUE(online.LastOnline);
  EXPECT_EQ(online.QueueCount, 0);

  broker.Send([](mqttio::Encoder& e) { return e.Publish(0, {"cmd/q0", "zero", 0, 0}); });
  // Flags 0x02 carry QoS 1, and id 0x4242 is the id the PUBACK must echo.
  broker.Send([](mqttio::Encoder& e) { return e.Publish(0x02, {"cmd/q1", "one", 1, 0x4242}); });
  // The PUBACK is the first packet the client writes after the two messages; the QoS 0 message
  // gets no answer.
  auto ack = broker.Next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Type, mqttio::PUBACK);  // only the QoS 1 message is answered
  EXPECT_EQ(ack->Text.Id, 0x4242);
  {
    std::lock_guard lock(mu);
    // Checked only after the PUBACK, taken as the point by which both handler calls have run.
    ASSERT_EQ(handled.size(), 2u);
    EXPECT_EQ(handled[0].Body, mqttio::Bytes("zero"));
  }

  // Online QoS 1 goes out through the queue, without the duplicate flag.
  auto token = asio::co_spawn(IoExecutor(), pub->Publish(1, "ev/c", "live"), asio::use_future);
  auto live = broker.Raw();
  ASSERT_TRUE(live);
  EXPECT_EQ(static_cast<std::uint8_t>(live->front()), 0x32);

  // With keep-alive 0 nothing else comes before the DISCONNECT that ends the client.
  s.cancel();
  auto bye = broker.Next();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->Type, mqttio::DISCONNECT);
  ASSERT_EQ(s.served.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(s.served.get());
  // This waits only for Publish to return. Its token stays pending, since no PUBACK for ev/c is
  // ever sent.
  ASSERT_EQ(token.wait_for(5s), std::future_status::ready);
}

TEST(Client, StatusCountsStoredMessagesAndBytes) {
  Publisher pub(10, 3);
  RunSync(pub.Publish(1, "abcde", std::string(10, 'x')));
  RunSync(pub.Publish(1, "abcdefg", std::string(20, 'y')));
  auto st = pub.Status();
  EXPECT_EQ(st.QueueCount, 2);
  // 42 is the sum of each topic plus its body: 5 + 10 + 7 + 20.
  EXPECT_EQ(st.QueueBytes, 42);
  auto json = EncodeStatus(st);
  EXPECT_EQ(json.at("queueBytes").as_int64(), 42);
  EXPECT_TRUE(json.at("lastOnlineDate").is_null());
  // The address texts are empty, so their keys are left out, and the never-online date is null.
  EXPECT_TRUE(json.at("lastEstablishedDate").is_null());
  EXPECT_TRUE(json.at("lastOfflineDate").is_string());
  EXPECT_FALSE(json.contains("localAddr"));
}

TEST(Client, TimesAreRfc3339WithTrailingZerosDropped) {
  // Local time is set to UTC, so the offset is written as Z.
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  WallTime t = sys_days{year{2024} / 5 / 1} + 10h + 20min + 30s;
  EXPECT_EQ(FormatTime(t), "2024-05-01T10:20:30Z");
  EXPECT_EQ(FormatTime(t + 500ms), "2024-05-01T10:20:30.5Z");
  // One nanosecond keeps all nine fraction digits, while 500ms shrinks to ".5".
  EXPECT_EQ(FormatTime(t + 1ns), "2024-05-01T10:20:30.000000001Z");
  // The POSIX zone "CET-2" is two hours east of UTC, so 10:20 becomes 12:20 with +02:00.
  setenv("TZ", "CET-2", 1);
  tzset();
  EXPECT_EQ(FormatTime(t + 500ms), "2024-05-01T12:20:30.5+02:00");
  unsetenv("TZ");
  tzset();
}

TEST(Client, KeepAlivePingsAndSubscribesWithBothIds) {
  // A one-second keep-alive, so a PINGREQ should arrive well within the 3s read bound.
  Scripted s({.KeepAlive = 1, .ClientId = "k"});
  s.client->SubsQoS0 = {"a/%c", "b"};
  s.client->SubsQoS1 = {"c"};
  s.Start();
  Peer broker = s.Connected();
  auto first = broker.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Text.Id, 1);
  // Both QoS 0 filters go in one SUBSCRIBE with id 1, with "%c" replaced by the client id "k".
  EXPECT_EQ(first->Subs, (std::vector<std::string>{"a/k", "b"}));
  EXPECT_EQ(broker.Next()->Text.Id, 2);
  auto ping = broker.Next(3s);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->Type, mqttio::PINGREQ);
  s.cancel();
  ASSERT_EQ(s.served.wait_for(5s), std::future_status::ready);
}

TEST(Client, ABrokerAnsweringConnectWithSubackEndsServe) {
  Scripted s({});
  // With Config set, the client writes its own CONNECT. A SUBACK as the first answer ends Serve
  // with ErrUnexpectedPacket rather than a reconnect.
  s.client->Config = std::make_shared<mqttio::Config>(mqttio::Config{.ClientId = "x"});
  s.Start();
  Peer broker = s.Connected();
  ASSERT_EQ(broker.Next()->Type, mqttio::CONNECT);
  broker.Send([](mqttio::Encoder& e) { return e.Suback(1, std::string(1, '\0')); });
  ASSERT_EQ(s.served.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(s.served.get(), ErrUnexpectedPacket);
}

TEST(Client, NoDialIsAnError) {
  Client c;
  // Without Dial, Serve returns ErrNoDial at once.
  EXPECT_EQ(RunSync(c.Serve(Context())).Text(), "Client.Dial is set to nil");
}

// Against the real broker: the client sends its own CONNECT, publishes and receives.
TEST_F(Broker, AClientPublishesAndReceivesThroughTheBroker) {
  policies_["both"] = Make({"ev/#"}, {"ev/#"});
  auto c = std::make_shared<Client>();
  // No Publisher is given; c->Publisher is used only after the client logs "resend done".
  c->Config = std::make_shared<mqttio::Config>(mqttio::Config{.Clean = true, .ClientId = "both", .User = "both"});
  c->Dial = [this](Context ctx) { return net_->Dial(ctx, "both", "hub"); };
  std::promise<mqttio::Text> got;
  c->Handler = std::make_shared<HandlerFunc>([&](Context, mqttio::Text m) -> Task<> {
    got.set_value(m);
    co_return;
  });
  auto [ctx, cancel] = WithCancel(Context());
  auto served = asio::co_spawn(IoExecutor(), c->Serve(ctx), asio::use_future);
  // Publishing after the first resend means the message goes out on the live connection, not
  // through the store.
  ASSERT_TRUE(EventuallyLogged("resend done"));
  auto token = RunSync(c->Publisher->Publish(1, "ev/self", "round trip"));
  ASSERT_TRUE(token);
  EXPECT_FALSE(RunSync(token->Wait(WithTimeout(Context(), 5s).first)));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get().Body, mqttio::Bytes("round trip"));
  EXPECT_TRUE(c->Status().Online);
  cancel();
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(served.get());
  // The broker logs the DISCONNECT the client sends when its context is cancelled.
  EXPECT_TRUE(EventuallyLogged("both > disconnect"));
}

}  // namespace
}  // namespace hya::mqtt
