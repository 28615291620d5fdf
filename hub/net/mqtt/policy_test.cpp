/*
 * Tests topic filters and Policy loading: compileRules turns filters into rules that matchString
 * checks level by level, SplitTopic and checkList test a split topic against a rule list, and
 * config::Load fills a Policy whose absent fields take defaults.
 */
#include "net/mqtt/policy.hpp"

#include <gtest/gtest.h>

#include "encoding/config/config.hpp"

namespace hya::mqtt {
namespace {

TEST(TopicRules, MatchLevelByLevel) {
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  } cases[] = {
      {"ev/#", "ev/hya/x", true},     {"ev/#", "ev/a", true},          {"ev/#", "ev", false},
      {"ev/#", "event/a", false},     {"cmd/hya/#", "cmd/hya/hb", true}, {"mt/hub/#", "mt/hubx/a", false},
      {"a/+/c", "a/b/c", true},       {"a/+/c", "a//c", true},         {"a/+/c", "a/b/c/d", false},
      {"a/+/c", "a/c", false},        {"#", "$aws/rules/events_activity", true}, {"#", "", true},
      {"a/#/z", "a/b", true},         {"a/#/z", "a/b/c", true},        {"a/b", "a/b/", false},
      {"a/b", "a/b", true},           {"A/b", "a/b", false},           {"a+", "ab", false},
      {"a+", "a+", true},             {"+", "", true},                 {"", "", true},
      {"", "a", false},               {"a/", "a/", true},              {"/a", "a", false},
  };
  for (const auto& c : cases) {
    // Each filter is compiled alone, and its single rule is matched against the raw topic.
    auto rule = compileRules({c.filter})[0];
    EXPECT_EQ(matchString(rule, c.topic), c.match) << c.filter << " ~ " << c.topic;
  }
}

TEST(TopicRules, SplittingAndLists) {
  EXPECT_EQ(SplitTopic(""), Levels{""});
  // Every '/' separates levels, so a leading, doubled or trailing slash yields empty levels, four
  // here.
  EXPECT_EQ(SplitTopic("/a//"), (Levels{"", "a", "", ""}));
  auto rules = compileRules({"get/hub/#", "set/hub/#"});
  EXPECT_TRUE(checkList(SplitTopic("set/hub/shutdown"), rules));
  EXPECT_FALSE(checkList(SplitTopic("ev/hya"), rules));
  // An empty rule list matches no topic.
  EXPECT_FALSE(checkList(SplitTopic("ev/hya"), {}));
}

TEST(Policy, DefaultsAfterLoading) {
  Policy p;
  ASSERT_FALSE(config::Load(R"({"Store":["ev/#"],"receive":["ev/#"],"IdleTimeout":"90s"})", p));
  // The sizes and StoreTTL are absent from the JSON, so they hold defaults; the lowercase
  // "receive" key still fills Receive.
  EXPECT_EQ(p.ChanSize, 100);
  EXPECT_EQ(p.StoreSize, 100);
  EXPECT_EQ(p.StoreTTL, 3);
  EXPECT_EQ(p.IdleTimeout.ns, 90 * config::Duration::kSecond);
  EXPECT_EQ(p.Receive, std::vector<std::string>{"ev/#"});
  Policy kept;
  ASSERT_FALSE(config::Load(R"({"StoreTTL":7})", kept));
  EXPECT_EQ(kept.StoreTTL, 7);
}

}  // namespace
}  // namespace hya::mqtt
