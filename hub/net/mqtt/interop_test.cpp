// The broker against independent MQTT clients: the mosquitto command-line
// tools over the broker's Unix socket.
#include <csignal>

#include <gtest/gtest.h>

#include "testing/broker_fixture.hpp"
#include "testing/child.hpp"

namespace hya::mqtt {
namespace {

class Mosquitto : public Broker {
 protected:
  void SetUp() override {
    Broker::SetUp();
    passwords_ = {{"pub", "pub-secret"}, {"sub", "sub-secret"}, {"store", "store-secret"}};
    socket_ = ListenUnix();
  }
  std::vector<std::string> Args(const std::string& tool, const std::string& id, const std::string& user) {
    return {"/usr/bin/" + tool, "--unix", socket_, "-i", id, "-u", user, "-P", passwords_[user]};
  }
  // A mosquitto_sub that has subscribed: the broker has logged its SUBSCRIBE.
  std::unique_ptr<testing::Child> Subscriber(std::vector<std::string> args, const std::string& id) {
    auto sub = std::make_unique<testing::Child>(std::move(args));
    EXPECT_TRUE(EventuallyLogged(id + " > sub"));
    return sub;
  }
  std::string socket_;
};

TEST_F(Mosquitto, PublishAndSubscribeAtBothQoSLevels) {
  for (std::string qos : {"0", "1"}) {
    auto args = Args("mosquitto_sub", "s" + qos, "sub");
    args.insert(args.end(), {"-t", "ev/#", "-q", qos, "-C", "1", "-v", "-W", "10"});
    auto sub = Subscriber(args, "s" + qos);
    auto pubArgs = Args("mosquitto_pub", "p" + qos, "pub");
    pubArgs.insert(pubArgs.end(), {"-t", "ev/x", "-q", qos, "-m", "hello " + qos});
    testing::Child pub(pubArgs);
    EXPECT_EQ(pub.Wait(10s), 0) << pub.ReadAll(testing::Child::kStderr, 1s);
    EXPECT_EQ(sub->ReadLine(testing::Child::kStdout, 10s), "ev/x hello " + qos);
    EXPECT_EQ(sub->Wait(10s), 0);
    if (qos == "1") {
      EXPECT_TRUE(EventuallyLogged("p1 < puback[0001]"));  // logged once the write has returned
    }
  }
}

TEST_F(Mosquitto, WrongPasswordAndUnknownUserAreRefused) {
  passwords_["stranger"] = "x";
  for (auto [user, password] : {std::pair{"pub", "wrong"}, std::pair{"stranger", "x"}}) {
    testing::Child pub({"/usr/bin/mosquitto_pub", "--unix", socket_, "-i", "bad", "-u", user, "-P", password,
                        "-t", "ev/x", "-m", "no"});
    EXPECT_NE(pub.Wait(10s), 0) << user;
  }
  EXPECT_TRUE(EventuallyLoggedEnding(": hub: access denied: invalid credentials: stranger"));
}

TEST_F(Mosquitto, AStoredMessageIsResentToAReconnectingSubscriber) {
  // The stored client receives a message and goes without acknowledging it.
  auto store = Connect("store", "store");
  auto pub = Connect("p", "pub");
  Send(pub, [](mqttio::Encoder& e) { return e.Publish(0x02, {"ev/kept", "while you were away", 1, 9}); });
  ASSERT_TRUE(Next(store));
  EXPECT_FALSE(store->Close());
  ASSERT_TRUE(EventuallyLogged("store disconnected"));

  auto args = Args("mosquitto_sub", "store", "store");
  // Without -C: mosquitto_sub told to stop after one message leaves it unacknowledged.
  args.insert(args.end(), {"-c", "-t", "ev/#", "-q", "1", "-v", "-W", "10"});
  testing::Child sub(args);
  EXPECT_EQ(sub.ReadLine(testing::Child::kStdout, 10s), "ev/kept while you were away");
  // Its acknowledgement completes the publisher's.
  auto ack = Next(pub);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Type, mqttio::PUBACK);
  EXPECT_EQ(ack->Text.Id, 9);
  EXPECT_EQ(server_.session("store")->size(), 0u);
  sub.Signal(SIGTERM);
  EXPECT_TRUE(sub.Wait(10s));
}

}  // namespace
}  // namespace hya::mqtt
