/*
 * Tests for the readers that turn the notifier's JSON notifications into records: feature and
 * agent status records, components, anti-malware and web reputation events, the kind of a
 * notification type, and the address and file-name shorteners. Parse, StatusOf and Feature are
 * helpers. A failed parse or a missing feature is recorded as a non-fatal failure, so each case
 * still runs its remaining checks.
 */
#include "apps/notifier/channel/notification_records.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/notifier/common/json.hpp"

namespace hya::notifier {
namespace {

// A text that does not parse fails the test with that text, but the empty result is still
// returned, so the reader under test also sees it.
Json Parse(const std::string& text) {
  Json json = ParseJson(text);
  EXPECT_TRUE(json) << text;
  return json;
}

AgentStatus StatusOf(const std::string& data) { return ReadAgentStatus(Parse(data).get()); }

// Looks a feature up by name in a linear search. On a miss it records a failure and returns a
// function-static default record, so the caller's reference stays valid and the test goes on.
const FeatureRecord& Feature(const AgentStatus& status, std::string_view name) {
  for (const FeatureRecord& f : status.features) {
    if (f.name == name) return f;
  }
  ADD_FAILURE() << "no feature " << name;
  static FeatureRecord none;
  return none;
}

// The second field packs the flags: isPrevent gives 1 and isDetect gives 2, so the 7 from all
// three makes isTap 4. Keys match in any case ("NAME", "RULES"), and a numeric 1 counts as true
// for isNotCapable.
TEST(NotificationRecords, FeatureRecordFields) {
  const struct {
    const char* json;
    FeatureRecord record;
  } cases[] = {
      {R"({"name":"fw"})", {"fw", 0, 0, 0, 0, 0, 0, 0, 0}},
      {R"({"name":"ips","isTap":true,"isDetect":true,"isPrevent":true,"rules":12})", {"ips", 7, 12, 0, 0, 0, 0, 0, 0}},
      {R"({"name":"ips","isDetect":true})", {"ips", 2, 0, 0, 0, 0, 0, 0, 0}},
      {R"({"name":"am","isRealTime":true,"rules":-1})", {"am", 0, -1, 1, 0, 1, 0, 0, 0}},
      {R"({"name":"im","isConfigured":true})", {"im", 0, 0, 0, 0, 1, 0, 0, 0}},
      {R"({"name":"am","isDriverOffline":true,"isNotCapable":1})", {"am", 0, 0, 0, 1, 0, 1, 0, 0}},
      {R"({"name":"sap","isDependencyVirtual":true})", {"sap", 0, 0, 0, 0, 0, 0, 3, 0}},
      {R"({"NAME":"li","ISPREVENT":true,"ISCONFIGURED":true,"RULES":3})", {"li", 1, 3, 0, 0, 1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // Labels each failure with the JSON of its case.
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ReadFeatureRecord(Parse(c.json).get()), c.record);
  }
}

// With no "features" array there is still one record per entry of kKnownFeatures, each not capable
// and off. Only "sap" and "icap" are hidden. The two true keys give the flags {1, 0, 0, 1}.
TEST(NotificationRecords, StatusWithoutFeaturesShowsNothingInstalledAndHidesTheScanners) {
  AgentStatus status = StatusOf(R"({"isVirtual":true,"combinedMode":true})");
  ASSERT_EQ(status.features.size(), kKnownFeatures.size());
  for (std::size_t i = 0; i < kKnownFeatures.size(); ++i) {
    const FeatureRecord& f = status.features[i];
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.name, kKnownFeatures[i]);
    EXPECT_EQ(f.not_capable, 1);
    EXPECT_EQ(f.on, 0);
    EXPECT_EQ(f.hidden, f.name == "sap" || f.name == "icap" ? 1 : 0);
  }
  EXPECT_EQ(status.flags, (AgentFlags{1, 0, 0, 1}));
  EXPECT_EQ(status.scanner, 0);
  EXPECT_TRUE(status.components.empty());
}

// The records follow the order of kKnownFeatures, not the order they arrive in. A name outside
// that list ("xyz") is dropped. A listed feature with isConfigured is on and capable, and its
// rules are carried over.
TEST(NotificationRecords, FeaturesKeepDisplayOrderAndUnknownNamesStayOut) {
  AgentStatus status = StatusOf(
      R"({"features":[{"name":"sensor","isConfigured":true},{"name":"xyz","isConfigured":true},)"
      R"({"name":"am","rules":4}]})");
  std::vector<std::string> names;
  for (const FeatureRecord& f : status.features) names.push_back(f.name);
  EXPECT_THAT(names, ::testing::ElementsAreArray(kKnownFeatures));
  EXPECT_EQ(Feature(status, "sensor").on, 1);
  EXPECT_EQ(Feature(status, "sensor").not_capable, 0);
  EXPECT_EQ(Feature(status, "am").rules, 4);
}

// Traces how "am" decides the scanners. When "am" is on or configured with its driver online, both
// dependencies are 1 and scanner is 0. When "am" is on with its driver offline, or "am" is off,
// they are 2. Only "am" off (or missing) sets scanner to 1. isDependencyVirtual raises the
// dependency of "sap" alone to 3. A not-capable "sap" next to an "icap" that is on is hidden.
TEST(NotificationRecords, ScannerDependencyHiddenAndScannerFlag) {
  const struct {
    const char* name;
    std::string features;
    int sap_dependency, icap_dependency, sap_hidden, scanner;
  } cases[] = {
      {"am on, driver online", R"({"name":"am","isRealTime":true},{"name":"sap"},{"name":"icap"})", 1, 1, 0, 0},
      {"am configured only", R"({"name":"am","isConfigured":true},{"name":"sap"})", 1, 1, 0, 0},
      {"am on, driver offline", R"({"name":"am","isRealTime":true,"isDriverOffline":true},{"name":"sap"})", 2, 2, 0,
       0},
      {"am off", R"({"name":"am"},{"name":"sap","isConfigured":true})", 2, 2, 0, 1},
      {"sap on the appliance", R"({"name":"sap","isDependencyVirtual":true,"isConfigured":true})", 3, 2, 0, 1},
      {"icap on", R"({"name":"sap","isNotCapable":true},{"name":"icap","isRealTime":true})", 2, 2, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentStatus status = StatusOf(R"({"features":[)" + c.features + "]}");
    EXPECT_EQ(Feature(status, "sap").dependency, c.sap_dependency);
    EXPECT_EQ(Feature(status, "icap").dependency, c.icap_dependency);
    EXPECT_EQ(Feature(status, "sap").hidden, c.sap_hidden);
    EXPECT_EQ(status.scanner, c.scanner);
    EXPECT_EQ(Feature(status, "am").hidden, 0);  // only the scanners hide
  }
}

// Components keep their arrival order. An empty object gets zeros and version "0.0", and a
// non-ASCII version passes through unchanged.
TEST(NotificationRecords, ComponentsInArrivalOrderWithTheirDefaults) {
  AgentStatus status = StatusOf(
      R"({"components":[{"class":9,"type":900,"platform":257,"language":1033,"version":"20.0.1-ü"},{}]})");
  EXPECT_THAT(status.components,
              ::testing::ElementsAre(ComponentRecord{9, 900, 257, 1033, "20.0.1-ü"}, ComponentRecord{0, 0, 0, 0, "0.0"}));
}

// Both key spellings give the same event, and multiple_spyware accepts 1 or true. The event's
// field order differs from the JSON: errorCode (5) comes before scanResult (4), and time (6) comes
// last.
TEST(NotificationRecords, AntiMalwareEventInAnyCase) {
  for (const char* json :
       {R"({"malware":"Eicar","infected_resource":"C:\\x\\eicar.com","multiple_spyware":1,"scanType":2,)"
        R"("scanAction":3,"scanResult":4,"errorCode":5,"time":6,"target":"t","targetType":7,"userSid":"1000"})",
        R"({"MALWARE":"Eicar","INFECTED_RESOURCE":"C:\\x\\eicar.com","MULTIPLE_SPYWARE":true,"SCANTYPE":2,)"
        R"("SCANACTION":3,"SCANRESULT":4,"ERRORCODE":5,"TIME":6,"TARGET":"t","TARGETTYPE":7,"USERSID":"1000"})"}) {
    SCOPED_TRACE(json);
    AntiMalwareNotification am = ReadAntiMalware(Parse(json).get());
    EXPECT_EQ(am.event, (AntiMalwareEvent{"Eicar", "C:\\x\\eicar.com", 2, 3, 5, 4, 1, "t", 7, 6}));
    EXPECT_EQ(am.user_sid, "1000");
  }
}

// An event needs a non-empty url and a numeric riskLevel of 0 or more. A quoted "70" is rejected,
// while a missing time is still valid.
TEST(NotificationRecords, WebReputationValidity) {
  const struct {
    const char* json;
    bool valid;
  } cases[] = {
      {R"({"url":"http://a/","riskLevel":0,"time":9})", true},
      {R"({"URL":"http://a/","RISKLEVEL":80})", true},
      {R"({"url":"http://a/"})", false},
      {R"({"url":"http://a/","riskLevel":-1})", false},
      {R"({"url":"http://a/","riskLevel":"70"})", false},
      {R"({"url":"","riskLevel":70})", false},
      {R"({"riskLevel":70})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto event = ReadWebReputation(Parse(c.json).get());
    EXPECT_EQ(event.has_value(), c.valid);
  }
  EXPECT_EQ(ReadWebReputation(Parse(R"({"url":"u","riskLevel":65,"time":9})").get()),
            (WebReputationEvent{"u", 65, 9}));
}

// Only exact, case-sensitive type names map to a kind; any other name, the empty one included, is
// Other.
TEST(NotificationRecords, NotificationKindsCompareExactly) {
  EXPECT_EQ(KindOfType("AgentStatus"), NotificationKind::AgentStatus);
  EXPECT_EQ(KindOfType("AntiMalware"), NotificationKind::AntiMalware);
  EXPECT_EQ(KindOfType("WebReputation"), NotificationKind::WebReputation);
  for (const char* other : {"agentstatus", "ANTIMALWARE", "nil", ""}) EXPECT_EQ(KindOfType(other), NotificationKind::Other);
}

// ShortenAddress keeps everything up to and including the first '/' after the host, so a port
// stays and a later query is dropped. With no such slash the address is unchanged. FileNamePart
// returns the text after the last '/' or '\\', which is empty after a trailing separator.
TEST(NotificationRecords, ShortenedAddressesAndFileNames) {
  const struct {
    const char* address;
    const char* shortened;
  } addresses[] = {
      {"http://a.b/c/d", "http://a.b/"}, {"https://a.b:8080/x?y=/z", "https://a.b:8080/"},
      {"http://a.b", "http://a.b"},     {"a.b/c/d", "a.b/"},
      {"a.b", "a.b"},                   {"/x/y", "/"},
  };
  for (const auto& c : addresses) EXPECT_EQ(ShortenAddress(c.address), c.shortened) << c.address;

  const struct {
    const char* path;
    const char* name;
  } paths[] = {
      {"/home/u/eicar.com", "eicar.com"}, {"C:\\Users\\u\\eicar.com", "eicar.com"}, {"d/e\\f.txt", "f.txt"},
      {"eicar.com", "eicar.com"},         {"/home/u/", ""},
  };
  for (const auto& c : paths) EXPECT_EQ(FileNamePart(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace hya::notifier
