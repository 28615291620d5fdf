/*
 * Exercises Session through matchAndSave: topic matching, acknowledgement, eviction with its log
 * line and meter, the resend budget, and clear.
 */
#include "net/mqtt/session.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "testing/memory_stream.hpp"

namespace hya::mqtt {
namespace {

std::shared_ptr<Token> Stored(Session& s, const char* topic, mqttio::Text* out = nullptr) {
  auto token = std::make_shared<Token>();
  mqttio::Text copy{topic, "body", 0, 0};
  // A fresh copy has QoS 0 and id 0; saving sets QoS 1 and an id of at least 3, the lowest id that
  // nextTextId returns.
  EXPECT_TRUE(matchAndSave(&s, SplitTopic(topic), copy, token));
  EXPECT_EQ(copy.QoS, 1);
  EXPECT_GE(copy.Id, 3);
  if (out) *out = copy;
  return token;
}

TEST(Session, StoresMatchingTopicsAndAckCompletesTheToken) {
  Session s(nullptr, {"ev/#"}, 100, 3, "t");
  mqttio::Text other{"cmd/x", "b", 0, 0};
  EXPECT_FALSE(matchAndSave(&s, SplitTopic("cmd/x"), other, nullptr));
  EXPECT_FALSE(matchAndSave(nullptr, SplitTopic("ev/a"), other, nullptr));
  // Neither a topic outside ev/# nor a null session stores anything, so the copy keeps QoS 0.
  EXPECT_EQ(other.QoS, 0);

  mqttio::Text copy;
  auto token = Stored(s, "ev/a", &copy);
  EXPECT_FALSE(token->Done().IsDone());
  EXPECT_TRUE(s.ack(copy.Id));
  EXPECT_TRUE(token->Done().IsDone());
  EXPECT_FALSE(token->Err());
  // The first ack removed the message, so a second ack finds nothing.
  EXPECT_FALSE(s.ack(copy.Id));
}

TEST(Session, AFullStoreEvictsOneMessageWithItsErrorALogLineAndACount) {
  std::vector<std::string> log;
  Session s([&](std::string_view line) { log.emplace_back(line); }, {"#"}, 2, 3, "evicting");
  mqttio::Text first, second;
  auto a = Stored(s, "a", &first), b = Stored(s, "b", &second);
  EXPECT_TRUE(log.empty());
  (void)metric::Default().Write();  // what came before this test is not counted
  auto c = Stored(s, "c");
  EXPECT_EQ(s.size(), 2u);
  // Which of a and b is evicted depends on their packet ids, which come from a process-wide
  // counter. The test therefore accepts either one but requires exactly one.
  int evicted = (a->Err() == ErrStoreFull) + (b->Err() == ErrStoreFull);
  EXPECT_EQ(evicted, 1);
  // The new message is stored, not evicted.
  EXPECT_FALSE(c->Done().IsDone());
  const mqttio::Text& gone = a->Err() == ErrStoreFull ? first : second;
  EXPECT_EQ(log, std::vector<std::string>{
                     fmt::format("evicting qos1[{:04x}] {} evicted: mqtt: session store full", gone.Id, gone.Topic)});
  auto report = boost::json::parse(metric::Default().Write()).as_object();
  EXPECT_EQ(report["metric"].as_object()["mqtt.storeFull/error/evicting"], 1) << report;
}

TEST(Session, ResendSpendsTheBudgetThenGivesUp) {
  std::vector<std::string> log;
  Session s([&](std::string_view line) { log.emplace_back(line); }, {"#"}, 10, 0, "t");
  mqttio::Text copy;
  auto token = Stored(s, "ev/x", &copy);
  testing::MemoryStream out;
  mqttio::Encoder enc(out);
  // With StoreTTL 0 the first resend is also the last: one publish, then the token ends with
  // ErrStoreMaxRetries.
  EXPECT_FALSE(RunSync(s.resend(enc, "bridge")));
  ASSERT_EQ(out.writes.size(), 2u);  // header, then the payload
  EXPECT_EQ(static_cast<unsigned char>(out.writes[0][0]), 0x3A);
  EXPECT_EQ(token->Err(), ErrStoreMaxRetries);
  EXPECT_EQ(s.size(), 0u);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], fmt::format("bridge < qos1[{:04x}] ev/x (resend)", copy.Id));

  Session three(nullptr, {"#"}, 10, 3, "t");
  auto kept = Stored(three, "t");
  testing::MemoryStream sink;
  mqttio::Encoder e(sink);
  // StoreTTL 3 allows three resends that keep the message.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(RunSync(three.resend(e, "")));
  EXPECT_FALSE(kept->Done().IsDone());
  EXPECT_FALSE(RunSync(three.resend(e, "")));  // the fourth resend is the last
  EXPECT_EQ(kept->Err(), ErrStoreMaxRetries);
  // Four publishes of two writes each.
  EXPECT_EQ(sink.writes.size(), 8u);
}

TEST(Session, ClearDropsWithoutCompleting) {
  Session s(nullptr, {"#"}, 10, 3, "t");
  auto t = Stored(s, "a");
  s.clear();
  EXPECT_EQ(s.size(), 0u);
  // Clearing releases the acknowledgement without completing it.
  EXPECT_FALSE(t->Done().IsDone());
}

}  // namespace
}  // namespace hya::mqtt
