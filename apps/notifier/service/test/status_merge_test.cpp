/*
 * Tests the status merge that lets the notifier service report one combined agent status: looking
 * up a data item in an AgentStatus notification, checking the local anti-malware feature,
 * splitting off the appliance's other notifications, and merging the appliance's features into the
 * agent's status. Each case builds message text with the Features and Status helpers, parses it
 * with ParseJson and compares the results in their PrintJson form. The fixture switches every
 * trace mask on so that tests can look for the trace lines these functions write. The last test
 * builds a message of the largest channel size and checks that the walks and the merge cost little
 * CPU time compared with a parse.
 */
#include "apps/notifier/service/status_merge.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <vector>

#include <gtest/gtest.h>

#include "apps/notifier/channel/command_channel.hpp"
#include "apps/notifier/common/debug_trace.hpp"
#include "apps/notifier/common/test/trace_capture.hpp"

namespace hya::notifier {
namespace {

// One entry of a "features" array; realTime and configured become "isRealTime" and "isConfigured".
struct Feature {
  const char* name;
  bool realTime;
  bool configured;
};

// A feature array; "rules" marks whose features they are.
std::string Features(int owner, const std::vector<Feature>& features) {
  // Features(1, {{"am", true, false}}) gives
  // [{"name":"am","rules":1,"isRealTime":true,"isConfigured":false}]. The text is longer than "["
  // only after the first entry, so a comma goes before every entry except the first.
  std::string text = "[";
  for (const Feature& f : features) {
    if (text.size() > 1) text += ",";
    text += std::string(R"({"name":")") + f.name + R"(","rules":)" + std::to_string(owner) +
            R"(,"isRealTime":)" + (f.realTime ? "true" : "false") + R"(,"isConfigured":)" +
            (f.configured ? "true" : "false") + "}";
  }
  return text + "]";
}

// Wraps the given members in a lone AgentStatus notification, with no "notifications" list around
// it.
std::string Status(const std::string& data) { return R"({"type":"AgentStatus","data":{)" + data + "}}"; }

// The agent's text with the appliance's merged in, as the relay sends it on;
// nothing when the merge refuses.
std::optional<std::string> Combined(const std::string& agent, const std::string& appliance) {
  // Either parse may fail, and the result is passed on to MergeApplianceStatus as it is.
  Json local = ParseJson(agent);
  Json other = ParseJson(appliance);
  if (!MergeApplianceStatus(local.get(), other.get())) return std::nullopt;
  return PrintJson(local.get());
}

class StatusMergeTest : public ::testing::Test {
 protected:
  // Every trace bit is on, so each trace line the code under test writes reaches log_; TearDown
  // switches them off again.
  void SetUp() override { SetTraceMasks({0xFFFF, 0xFFFFFFFF}); }
  void TearDown() override { SetTraceMasks({}); }
  bool Traced(const std::string& text) {
    auto lines = log_.Take();
    // Take drains the capture. A line must begin with the text followed by " (", so a text that is
    // only the start of a longer message does not match.
    return std::ranges::any_of(lines, [&](const std::string& line) { return line.starts_with(text + " ("); });
  }
  testing::TraceCapture log_;
};

TEST_F(StatusMergeTest, GetAgentStatusDataItem) {
  const std::string malware = R"({"type":"AntiMalware","data":{"combinedMode":true}})";
  // The cases show the lookup rules: the key is matched in any case but the type "AgentStatus"
  // only exactly, the first status in a list wins, and a notification without "data" ends the walk
  // even when a status follows it.
  struct Case {
    const char* name;
    std::string message;
    const char* key;
    std::optional<std::string> item;
  } const cases[] = {
      {"false", Status(R"("combinedMode":false)"), "combinedMode", "false"},
      {"true", Status(R"("combinedMode":true)"), "combinedMode", "true"},
      {"key in any case", Status(R"("combinedMode":true)"), "COMBINEDMODE", "true"},
      {"after another type", R"({"notifications":[)" + malware + "," + Status(R"("combinedMode":false)") + "]}",
       "combinedMode", "false"},
      {"the first status",
       R"({"notifications":[)" + Status(R"("isActivated":1)") + "," + Status(R"("isActivated":2)") + "]}",
       "isActivated", "1"},
      {"a notification without data ends the walk",
       R"({"notifications":[{"type":"AntiMalware"},)" + Status(R"("combinedMode":true)") + "]}", "combinedMode",
       std::nullopt},
      {"type compared exactly", R"({"type":"agentStatus","data":{"combinedMode":true}})", "combinedMode",
       std::nullopt},
      {"no type", R"({"data":{"combinedMode":true}})", "combinedMode", std::nullopt},
      {"no such key", Status(R"("isRelay":true)"), "combinedMode", std::nullopt},
      {"empty list", R"({"notifications":[]})", "combinedMode", std::nullopt},
  };
  for (const Case& c : cases) {
    Json message = ParseJson(c.message);
    ASSERT_TRUE(message) << c.name;
    const cJSON* item = GetAgentStatusDataItem(message.get(), c.key);
    // A missing item and an expected nullopt compare equal; otherwise the printed item must match,
    // so true and false are checked as JSON text.
    EXPECT_EQ(item ? std::optional(PrintJson(item)) : std::nullopt, c.item) << c.name;
  }
}

TEST_F(StatusMergeTest, TheWalkIsTraced) {
  // The second notification has no type, so the walk should trace "nil" for it as well as the
  // failed data lookup.
  Json message = ParseJson(R"({"notifications":[{"type":"AntiMalware","data":{}},{"data":1}]})");
  // Drains the lines written while parsing, so that only the lookup's own lines are checked.
  log_.Take();
  EXPECT_EQ(GetAgentStatusDataItem(message.get(), "features"), nullptr);
  auto lines = log_.Take();
  auto traced = [&](const std::string& text) {
    return std::ranges::any_of(lines, [&](const std::string& line) { return line.starts_with(text + " ("); });
  };
  EXPECT_TRUE(traced("got 2 notification items"));
  EXPECT_TRUE(traced("got msg type AntiMalware"));
  EXPECT_TRUE(traced("got msg type nil"));
  EXPECT_TRUE(traced("failed to get json data item"));
}

TEST_F(StatusMergeTest, CheckLocalAgentAMStatus) {
  // The "am" feature counts as On when it is real-time or configured. Empty or malformed text
  // gives an invalid status, a status without "features" fails the array lookup, and a features
  // list without "am" fails the feature lookup.
  struct Case {
    std::string message;
    bool on;
    const char* trace;
  } const cases[] = {
      {"", false, "Invalid local agent status"},
      {"{not json", false, "Invalid local agent status"},
      {Status(R"("isActivated":true)"), false, "Get features array from local agent status fail"},
      {Status(R"("features":)" + Features(1, {{"fw", true, true}})), false,
       "Get am feature info from local agent status fail"},
      {Status(R"("features":)" + Features(1, {{"am", true, false}})), true, "Local agent AM feature is [On]"},
      {Status(R"("features":)" + Features(1, {{"fw", false, false}, {"am", false, true}})), true,
       "Local agent AM feature is [On]"},
      {Status(R"("features":)" + Features(1, {{"am", false, false}})), false, "Local agent AM feature is [Off]"},
  };
  for (const Case& c : cases) {
    // Cleared before every case so that Traced sees only the lines of this call.
    log_.Take();
    Json message = ParseJson(c.message);
    EXPECT_EQ(CheckLocalAgentAMStatus(message.get()), c.on) << c.message;
    EXPECT_TRUE(Traced(c.trace)) << c.message;
  }
}

// Expected: every notification except AgentStatus, wrapped in a "notifications" list; a lone event
// becomes a one-item list; no result when nothing but statuses remains; the walk stops at the
// entry without data, so the WebReputation event after it is lost.
TEST_F(StatusMergeTest, GetApplianceNotificationsKeepsTheOtherTypes) {
  const std::string status = Status(R"("features":[])");
  const std::string malware = R"({"type":"AntiMalware","data":{"malware":"m"}})";
  const std::string web = R"({"type":"WebReputation","data":{"url":"u"}})";
  struct Case {
    const char* name;
    std::string message;
    std::optional<std::string> expected;
  } const cases[] = {
      {"a lone status", status, std::nullopt},
      {"a lone event", malware, R"({"notifications":[)" + malware + "]}"},
      {"a list", R"({"notifications":[)" + status + "," + malware + "," + web + "]}",
       R"({"notifications":[)" + malware + "," + web + "]}"},
      {"statuses only", R"({"notifications":[)" + status + "," + status + "]}", std::nullopt},
      {"the walk ends without data", R"({"notifications":[)" + malware + R"(,{"type":"x"},)" + web + "]}",
       R"({"notifications":[)" + malware + "]}"},
  };
  for (const Case& c : cases) {
    Json message = ParseJson(c.message);
    ASSERT_TRUE(message) << c.name;
    Json got = GetApplianceNotifications(message.get());
    // The expected text is parsed and printed again, so both sides share PrintJson's layout.
    EXPECT_EQ(got ? std::optional(PrintJson(got.get())) : std::nullopt,
              c.expected ? std::optional(PrintJson(ParseJson(*c.expected).get())) : std::nullopt)
        << c.name;
  }
}

TEST_F(StatusMergeTest, MergeApplianceStatusMergesFeatureByFeature) {
  // Owner numbers are written into "rules", so the result shows whose entry was kept; kAbsent
  // means the name must not appear at all.
  constexpr int kAgent = 1, kAppliance = 2, kAbsent = 0;
  struct Case {
    const char* name;
    std::vector<Feature> agent;
    std::vector<Feature> appliance;
    std::map<std::string, int> owners;
    bool amFromAppliance;  // then the components are appended and "sap" depends on it
  } const cases[] = {
      {"agent am on", {{"am", true, false}}, {{"am", true, true}}, {{"am", kAgent}}, false},
      {"agent am configured", {{"am", false, true}}, {{"am", true, false}}, {{"am", kAgent}}, false},
      {"agent am off, appliance on", {{"am", false, false}}, {{"am", true, false}}, {{"am", kAppliance}}, true},
      {"appliance am configured", {{"am", false, false}}, {{"am", false, true}}, {{"am", kAppliance}}, true},
      {"no agent am", {}, {{"am", true, false}}, {{"am", kAppliance}}, true},
      {"both am off", {{"am", false, false}}, {{"am", false, false}}, {{"am", kAgent}}, false},
      {"no appliance am", {{"am", false, false}}, {}, {{"am", kAgent}}, false},
      {"im fw ips wrs each on its own",
       {{"am", true, false}, {"im", false, false}, {"fw", true, false}, {"ips", false, false}, {"wrs", false, false}},
       {{"am", true, true}, {"im", true, false}, {"fw", true, false}, {"ips", false, false}, {"wrs", false, true}},
       {{"am", kAgent}, {"im", kAppliance}, {"fw", kAgent}, {"ips", kAgent}, {"wrs", kAppliance}},
       false},
      {"also after an am replacement",
       {{"am", false, false}, {"fw", false, false}},
       {{"am", true, false}, {"fw", true, false}},
       {{"am", kAppliance}, {"fw", kAppliance}},
       true},
      {"the others stay the agent's",
       {{"am", true, true}, {"li", false, false}, {"ac", false, false}, {"icap", false, false},
        {"sensor", false, false}, {"xyz", false, false}},
       {{"li", true, true}, {"ac", true, true}, {"icap", true, true}, {"sensor", true, true}, {"xyz", true, true},
        {"dpi", true, true}},
       {{"li", kAgent}, {"ac", kAgent}, {"icap", kAgent}, {"sensor", kAgent}, {"xyz", kAgent}, {"dpi", kAbsent}},
       false},
  };
  // From the cases, the agent's entry for am, im, fw, ips or wrs is replaced only when the agent's
  // entry is neither real-time nor configured (or is missing) and the appliance's entry is one of
  // them. Other names stay the agent's, and a name only the appliance has, such as dpi, is not
  // added.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Feature> agentFeatures = c.agent;
    // Every agent gets a "sap" entry, so that its "isDependencyVirtual" can be checked; it must be
    // true exactly when am came from the appliance.
    agentFeatures.push_back({"sap", false, false});
    // The agent has one component and the appliance has two; the appliance's two are appended
    // after the agent's only when am is taken from the appliance.
    const std::string agent = Status(R"("combinedMode":true,"features":)" + Features(kAgent, agentFeatures) +
                                     R"(,"components":[{"class":1}])");
    const std::string appliance = Status(R"("isVirtual":true,"features":)" + Features(kAppliance, c.appliance) +
                                         R"(,"components":[{"class":2},{"class":3}])");

    auto combined = Combined(agent, appliance);
    ASSERT_TRUE(combined);
    // The relay's text must be a single line, so the merged message is printed without line
    // breaks.
    EXPECT_EQ(combined->find('\n'), std::string::npos);
    Json result = ParseJson(*combined);
    ASSERT_TRUE(result);
    EXPECT_TRUE(cJSON_IsTrue(GetAgentStatusDataItem(result.get(), "combinedMode")));
    const cJSON* features = GetAgentStatusDataItem(result.get(), "features");
    // Collects every entry with the name, so a duplicate added by the merge shows up as a count
    // above one.
    auto named = [&](std::string_view name) {
      std::vector<const cJSON*> found;
      for (const cJSON* f = features->child; f; f = f->next)
        if (JsonString(f, "name") == name) found.push_back(f);
      return found;
    };
    for (const auto& [name, owner] : c.owners) {
      auto found = named(name);
      if (owner == kAbsent) {
        EXPECT_TRUE(found.empty()) << name;
        continue;
      }
      ASSERT_EQ(found.size(), 1u) << name;
      EXPECT_EQ(JsonInt(found[0], "rules"), owner) << name;
    }
    EXPECT_EQ(PrintJson(GetAgentStatusDataItem(result.get(), "components")),
              c.amFromAppliance ? R"([{"class":1},{"class":2},{"class":3}])" : R"([{"class":1}])");
    auto sap = named("sap");
    ASSERT_EQ(sap.size(), 1u);
    EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(sap[0], "isDependencyVirtual")), c.amFromAppliance);
  }
}

// The agent's status sits second in a list, after an AntiMalware event. After the merge the list
// keeps its order, and only the status's am entry is replaced by the appliance's (rules 2).
TEST_F(StatusMergeTest, MergeApplianceStatusKeepsTheAgentsEnvelope) {
  const std::string malware = R"({"type":"AntiMalware","data":{"malware":"m"}})";
  const std::string agent = R"({"notifications":[)" + malware + "," +
                            Status(R"("features":)" + Features(1, {{"am", false, false}})) + "]}";
  const std::string appliance = Status(R"("features":)" + Features(2, {{"am", true, false}}));
  auto combined = Combined(agent, appliance);
  ASSERT_TRUE(combined);
  const std::string expected = R"({"notifications":[)" + malware + "," +
                               Status(R"("features":)" + Features(2, {{"am", true, false}})) + "]}";
  EXPECT_EQ(*combined, PrintJson(ParseJson(expected).get()));
}

// In every case the merge must refuse, and it must leave the agent's message exactly as it was,
// including when the agent's text did not parse.
TEST_F(StatusMergeTest, MergeApplianceStatusNeedsTwoStatusesWithFeatures) {
  const std::string good = Status(R"("features":)" + Features(2, {{"am", true, false}}));
  struct Case {
    const char* name;
    std::string agent, appliance;
  } const cases[] = {
      {"agent not JSON", "{\"notifications\":", good},
      {"appliance not JSON", Status(R"("features":[])"), "R\x01garbage"},
      {"agent without features", Status(R"("isActivated":true)"), good},
      {"appliance without features", Status(R"("features":[])"), Status(R"("isVirtual":true)")},
      {"agent features not an array", Status(R"("features":{"name":"am"})"), good},
      {"agent without a status", R"({"type":"AntiMalware","data":{"features":[]}})", good},
  };
  for (const Case& c : cases) {
    Json agent = ParseJson(c.agent);
    Json appliance = ParseJson(c.appliance);
    // A null agent prints as "", so the check after the merge still holds for it.
    const std::string before = agent ? PrintJson(agent.get()) : "";
    EXPECT_FALSE(MergeApplianceStatus(agent.get(), appliance.get())) << c.name;
    EXPECT_EQ(agent ? PrintJson(agent.get()) : "", before) << c.name << ": the agent's message is left as it was";
  }
}

// CPU time of this thread so far.
std::chrono::microseconds ThreadCpuTime() {
  // RUSAGE_THREAD counts only this thread. User and system time are added together; a microsecond
  // sum above a million still adds up correctly as a duration.
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// The walks are linear: over the longest message of small items two walks
// and a copy of every item cost about what parsing it costs, and the check
// and the merge, a few walks each, less than a few parses (indexed walks took
// seconds).
// CPU time is counted in the scheduler's ticks (a few ms).
TEST(StatusMergeWalk, TheLongestMessageOfSmallItemsTakesLittleCpu) {
  // As the service runs it: traces off. The status comes last, so that every walk goes down the whole list.
  SetTraceMasks({});
  // The am feature is off, so CheckLocalAgentAMStatus must say false and the merge must take the
  // appliance's am.
  const std::string status = Status(R"("combinedMode":true,"features":)" + Features(0, {{"am", false, false}}));
  const std::string head = R"({"notifications":[)", tail = status + "]}", item = R"({"data":{}},)";
  std::string message = head;
  // Each item is 12 characters, "{\"data\":{}},". As many as fit between head and tail are added,
  // and the remainder is filled with spaces, so the message is exactly kMaxChannelMessage long.
  // The assert below needs that limit to exceed about 504,000 bytes.
  std::size_t items = (kMaxChannelMessage - head.size() - tail.size()) / item.size();
  for (std::size_t i = 0; i < items; ++i) message += item;
  message += tail;
  message.append(kMaxChannelMessage - message.size(), ' ');
  ASSERT_EQ(message.size(), kMaxChannelMessage);
  ASSERT_GT(items, 42000u);
  const std::string appliance = Status(R"("features":)" + Features(1, {{"am", true, false}}));

  auto start = ThreadCpuTime();
  Json parsed = ParseJson(message);
  const auto parse = ThreadCpuTime() - start;
  ASSERT_TRUE(parsed);

  start = ThreadCpuTime();
  EXPECT_TRUE(cJSON_IsTrue(GetAgentStatusDataItem(parsed.get(), "combinedMode")));
  // The status is found only at the end of the list, where it has no "isActivated", so this lookup
  // also walks every item.
  EXPECT_EQ(GetAgentStatusDataItem(parsed.get(), "isActivated"), nullptr);
  Json others = GetApplianceNotifications(parsed.get());
  const auto walks = ThreadCpuTime() - start;
  ASSERT_TRUE(others);
  // No item has a type, so none is a status and every one of them is kept.
  EXPECT_EQ(static_cast<std::size_t>(cJSON_GetArraySize(cJSON_GetObjectItem(others.get(), "notifications"))), items);

  start = ThreadCpuTime();
  EXPECT_FALSE(CheckLocalAgentAMStatus(parsed.get()));
  Json applianceJson = ParseJson(appliance);
  EXPECT_TRUE(MergeApplianceStatus(parsed.get(), applianceJson.get()));
  const auto merges = ThreadCpuTime() - start;

  // The slack of 20 ms and 50 ms covers the scheduler's tick granularity when a parse measures
  // near zero.
  EXPECT_LT(walks, std::chrono::seconds(1)) << walks.count() << " us";
  EXPECT_LT(walks, 2 * parse + std::chrono::milliseconds(20)) << walks.count() << " us, a parse " << parse.count() << " us";
  EXPECT_LT(merges, 8 * parse + std::chrono::milliseconds(50))
      << merges.count() << " us, a parse " << parse.count() << " us";
}

}  // namespace
}  // namespace hya::notifier
