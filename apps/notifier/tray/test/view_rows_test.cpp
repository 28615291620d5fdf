/*
 * Tests the builders that turn agent status, components, detection events and toasts into display
 * rows and texts. Most tests use NumberModule, a synthetic resource module in which every string
 * names its own number, so an expected "S192(S199,5)" shows which string was chosen and what was
 * formatted into it. Overrides remove or break single strings to exercise the failure paths. The
 * ViewRowsTest fixture turns tracing on and reads the captured trace lines, so tests can check
 * what the builders traced. The last two tests load the shipped modules instead and check they
 * hold every string the views use.
 */
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/notifier/common/debug_trace.hpp"
#include "apps/notifier/common/test/trace_capture.hpp"
#include "apps/notifier/tray/component_catalogue.hpp"
#include "apps/notifier/tray/component_rows.hpp"
#include "apps/notifier/tray/event_rows.hpp"
#include "apps/notifier/tray/status_rows.hpp"
#include "apps/notifier/tray/toast_texts.hpp"

namespace hya::notifier {
namespace {

using ::testing::ElementsAre;

// A module whose strings name their numbers ("S184"), the formats showing
// their arguments ("S192(%s,%d)"); overrides replace a string, or remove it
// when nothing.
using Overrides = std::map<std::uint32_t, std::optional<std::string>>;
// Builds the module source as "id=value" lines, so id 192 becomes "192=S192(%s,%d)". value()
// throws if the text does not parse.
ResourceModule NumberModule(const Overrides& overrides = {}) {
  std::map<std::uint32_t, std::optional<std::string>> strings;
  // Covers 100 through 1100 inclusive, so any looked-up number in that range resolves unless an
  // override removes it.
  for (std::uint32_t id = 100; id <= 1100; ++id) strings[id] = "S" + std::to_string(id);
  for (std::uint32_t id : {231u, 232u, 233u, 234u, 328u, 338u}) strings[id] = "S" + std::to_string(id) + "(%s)";
  strings[192] = "S192(%s,%d)";
  strings[195] = "S195(%d)";
  strings[216] = "https://e.example/?n=%s";
  // Overrides go in last so they win over the defaults; a nullopt override marks the number for
  // removal.
  for (const auto& [id, text] : overrides) strings[id] = text;
  std::string text;
  for (const auto& [id, value] : strings)
    if (value) text += std::to_string(id) + "=" + *value + "\n";
  return ResourceModule::Parse(text).value();
}

class ViewRowsTest : public ::testing::Test {
 protected:
  // Sets every bit of both trace masks so the traces these tests look for are produced; TearDown
  // clears the masks again for later tests.
  void SetUp() override { SetTraceMasks({0xFFFF, 0xFFFFFFFF}); }
  void TearDown() override { SetTraceMasks({}); }
  // True when a trace since the last call starts with text.
  bool Traced(const std::string& text) {
    // Take drains the capture, so each call sees only traces made since the previous call. A line
    // matches when it starts with the text followed by " (".
    auto lines = log_.Take();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.starts_with(text + " ("); });
  }
  testing::TraceCapture log_;
};

// Fields not passed in keep their defaults, so driver_offline, real_time, dependency, hidden and
// not_capable are unset unless a case changes them.
FeatureRecord Feature(std::string name, int on, std::int64_t rules, int mode = 0) {
  FeatureRecord f;
  f.name = std::move(name);
  f.on = on;
  f.rules = rules;
  f.mode = mode;
  return f;
}

// A known, activated status, so StatusRows puts the agent row first and one row per feature after
// it.
StatusState Activated(std::vector<FeatureRecord> features) {
  StatusState status;
  status.unknown = false;
  status.flags.is_activated = 1;
  status.features = std::move(features);
  return status;
}

// Each case gives the agent row (name, state, image) and whether the relay panel is shown. Virtual
// wins over relay for the name and image, but the panel follows is_relay even when not activated.
// Unknown status keeps the name choice but shows S184 and image 3.
TEST(StatusRows, AgentRowAndRelayPanel) {
  const struct {
    const char* label;
    bool unknown;
    AgentFlags flags;
    int scanner;
    StatusRow row;
    bool panel;
  } cases[] = {
      {"no status yet", true, {}, 0, {"S182", "S184", 3}, false},
      {"unknown virtual", true, {.is_virtual = 1, .is_activated = 1}, 0, {"S183", "S184", 3}, false},
      {"agent", false, {.is_activated = 1}, 0, {"S182", "S185", 5}, false},
      {"not activated", false, {}, 0, {"S182", "S186", 4}, false},
      {"virtual", false, {.is_virtual = 1, .is_activated = 1}, 0, {"S183", "S185", 6}, false},
      {"virtual before relay", false, {.is_virtual = 1, .is_activated = 1, .is_relay = 1}, 0, {"S183", "S185", 6}, true},
      {"relay", false, {.is_activated = 1, .is_relay = 1}, 0, {"S172", "S185", 7}, true},
      {"relay not activated", false, {.is_relay = 1}, 0, {"S172", "S186", 4}, true},
      {"scanner", false, {.is_activated = 1}, 1, {"S351", "S185", 8}, false},
      {"combined", false, {.is_virtual = 1, .is_activated = 1, .combined_mode = 1}, 0, {"S182/S183", "S185", 6}, false},
  };
  const ResourceModule module = NumberModule();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StatusState status;
    status.unknown = c.unknown;
    status.flags = c.flags;
    status.scanner = c.scanner;
    StatusViewContent content = StatusRows(status, module);
    // No features, so the agent row is the only row.
    ASSERT_EQ(content.rows.size(), 1u);
    EXPECT_EQ(content.rows[0], c.row);
    EXPECT_EQ(content.relay_panel_shown, c.panel);
  }
}

// Cases are ordered by precedence: driver_offline beats everything, even an off feature. Tap mode
// comes next for any module, then detect, then prevent for fw and ips. The mode-less rule count
// follows, and a zero rule count gives S194 and image 3, as for an off feature.
TEST(StatusRows, FeatureRowsTakeTheFirstRuleThatApplies) {
  // Copies the record, applies the change and returns the copy, so a table entry can set a field
  // that Feature does not take.
  auto with = [](FeatureRecord f, auto change) {
    change(f);
    return f;
  };
  const struct {
    const char* label;
    FeatureRecord feature;
    StatusRow row;
  } cases[] = {
      {"driver offline first", with(Feature("am", 1, 5, kModeTap), [](auto& f) { f.driver_offline = 1; }),
       {"S176", "S193", 2}},
      {"off driver offline", with(Feature("im", 0, 0), [](auto& f) { f.driver_offline = 1; }), {"S180", "S193", 2}},
      {"tap mode, any module", Feature("li", 1, 5, kModeTap), {"S181", "S192(S199,5)", 0}},
      {"ips tap before detect", Feature("ips", 1, 4, kModeTap | kModeDetect), {"S179", "S192(S199,4)", 0}},
      {"fw with a mode", Feature("fw", 1, 3, kModePrevent), {"S178", "S192(S190,3)", 0}},
      {"ips detect", Feature("ips", 1, 10, kModeDetect), {"S179", "S192(S198,10)", 0}},
      {"ips detect and prevent", Feature("ips", 1, 10, kModeDetect | kModePrevent), {"S179", "S192(S198,10)", 0}},
      {"ips prevent", Feature("ips", 1, 10, kModePrevent), {"S179", "S192(S197,10)", 0}},
      {"fw without a mode", Feature("fw", 1, 7), {"S178", "S195(7)", 0}},
      {"ips without a mode", Feature("ips", 1, 7), {"S179", "S195(7)", 0}},
      {"mode of another module", Feature("wrs", 1, 7, kModePrevent), {"S177", "S195(7)", 0}},
      {"no rules", Feature("ips", 1, 0, kModeDetect), {"S179", "S194", 3}},
      {"real time", with(Feature("am", 1, -1), [](auto& f) { f.real_time = 1; }), {"S176", "S191", 0}},
      {"scanner without am", with(Feature("sap", 1, -1), [](auto& f) { f.dependency = kDependencyMissing; }),
       {"S327", "S328(S190)", 1}},
      {"icap on the appliance", with(Feature("icap", 1, -1), [](auto& f) { f.dependency = kDependencyVirtual; }),
       {"S352", "S338(S190)", 1}},
      {"scanner with am", with(Feature("sap", 1, -1), [](auto& f) { f.dependency = kDependencyMet; }),
       {"S327", "S190", 0}},
      {"dependency of another module", with(Feature("ac", 1, -1), [](auto& f) { f.dependency = kDependencyMissing; }),
       {"S353", "S190", 0}},
      {"off and not capable", with(Feature("sensor", 0, 5), [](auto& f) { f.not_capable = 1; }), {"S360", "S196", 4}},
      {"off", Feature("fw", 0, 5, kModePrevent), {"S178", "S194", 3}},
      {"unknown module", Feature("zz", 1, -1), {"S189", "S190", 0}},
  };
  const ResourceModule module = NumberModule();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StatusViewContent content = StatusRows(Activated({c.feature}), module);
    // rows[0] is the agent row; the case's feature is the second row.
    ASSERT_EQ(content.rows.size(), 2u);
    EXPECT_EQ(content.rows[1], c.row);
  }
}

TEST_F(ViewRowsTest, HiddenFeaturesAreLeftOutAndInactiveAgentsShowImageFour) {
  // The hidden feature is left out of the rows and the trace names it. The other two keep their
  // order.
  FeatureRecord hidden = Feature("sap", 0, -1);
  hidden.hidden = 1;
  StatusState status = Activated({Feature("am", 1, -1), hidden, Feature("fw", 1, 3, kModePrevent)});
  const ResourceModule module = NumberModule();

  auto rows = StatusRows(status, module).rows;
  EXPECT_THAT(rows, ElementsAre(StatusRow{"S182", "S185", 5}, StatusRow{"S176", "S190", 0},
                                StatusRow{"S178", "S192(S190,3)", 0}));
  EXPECT_TRUE(Traced("Module [sap] is not available now. Hide it from Notifier UI!"));

  // Deactivating changes the agent state to S186 and turns every row's image, feature rows
  // included, to 4; the feature states stay the same.
  status.flags.is_activated = 0;
  rows = StatusRows(status, module).rows;
  EXPECT_THAT(rows, ElementsAre(StatusRow{"S182", "S186", 4}, StatusRow{"S176", "S190", 4},
                                StatusRow{"S178", "S192(S190,3)", 4}));
}

// Each override gives a format whose specifiers do not fit the arguments it receives. The state
// falls back to S190, and a trace names the string number and the module.
TEST_F(ViewRowsTest, AStateStringThatCannotBeFormattedShowsTheOnText) {
  const struct {
    std::uint32_t id;
    const char* text;
    FeatureRecord feature;
  } cases[] = {
      {192, "%d %d", Feature("ips", 1, 10, kModeDetect)},
      {195, "%s rules", Feature("am", 1, 10)},
      {328, "%s %s", [] {
         // An immediately invoked lambda, so the dependency can be set inside the aggregate
         // initializer.
         FeatureRecord f = Feature("icap", 1, -1);
         f.dependency = kDependencyMissing;
         return f;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const ResourceModule module = NumberModule({{c.id, c.text}});
    auto rows = StatusRows(Activated({c.feature}), module).rows;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].state, "S190");
    EXPECT_TRUE(Traced("Failed to format string(" + std::to_string(c.id) + ") for module [" + c.feature.name + "]"));
  }
}

// The catalogue has 114 rows, each in group 1 to 4, and exactly one class and type key appears
// twice. FindCatalogueRow returns the index of that key's first row, and nothing for keys absent
// from the table.
TEST(ComponentCatalogue, RowsAndFirstMatch) {
  auto catalogue = ComponentCatalogue();
  ASSERT_EQ(catalogue.size(), 114u);
  std::set<std::pair<std::int64_t, std::int64_t>> keys;
  std::vector<std::pair<std::int64_t, std::int64_t>> repeated;
  for (const auto& row : catalogue) {
    EXPECT_GE(ComponentGroupNumber(row.group_string), 1);
    EXPECT_LE(ComponentGroupNumber(row.group_string), 4);  // no row in the fifth group
    // insert reports false in .second when the key is already present, which collects each repeat.
    if (!keys.insert({row.component_class, row.type}).second) repeated.push_back({row.component_class, row.type});
  }
  EXPECT_THAT(repeated, ElementsAre(std::pair<std::int64_t, std::int64_t>{3, 0x48000100}));

  const struct {
    std::int64_t component_class, type;
    std::optional<std::uint32_t> name;
    int group;
  } cases[] = {
      {3, 0x48000100, 270, 4},  // the first of its two rows
      {2, 0x4, 278, 1},         {3, 0x4, 263, 1},         {3, 0x1e8, 261, 2},  {22, 0x8a5, 269, 3},
      {2, 0x20000000, 271, 4},  {9, 0x384, 277, 1},       {9, 0x3d5, 315, 1},  {15, 0x5de, 318, 1},
      {3, 0x48040101, 358, 1},  {9, 0x38c, std::nullopt}, {4, 0x4, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.component_class << "/" << std::hex << c.type);
    auto index = FindCatalogueRow(c.component_class, c.type);
    // An index must be found exactly when the case expects a name.
    ASSERT_EQ(index.has_value(), c.name.has_value());
    if (!index) continue;
    EXPECT_EQ(catalogue[*index].name_string, *c.name);
    EXPECT_EQ(ComponentGroupNumber(catalogue[*index].group_string), c.group);
  }
}

// Each dot-separated part is compared as a decimal fraction of its digits. "1.5" beats "1.12"
// since 0.5 > 0.12, "5" equals "50", and "1.05" is below "1.5". Parts that only one side has do
// not decide, so "1.5" equals "1.5.3" and "" equals "1". Trailing non-digits are ignored.
TEST(ComponentRows, VersionsCompareAsFractionsPartByPart) {
  const struct {
    const char *a, *b;
    int order;
  } cases[] = {
      {"1.5", "1.12", 1},  {"1.12", "1.5", -1}, {"5", "50", 0},      {"1.5", "1.5.3", 0}, {"2.0", "10.0", 1},
      {"1.05", "1.5", -1}, {"1.10", "1.1", 0},  {"1.2a", "1.2", 0},  {"1.9", "1.10", 1},  {"", "1", 0},
      {"3.0.1", "3.0.2", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    int order = CompareVersions(c.a, c.b);
    // Only the sign of the result is checked, so any magnitude CompareVersions returns is
    // accepted.
    EXPECT_EQ((order > 0) - (order < 0), c.order);
  }
}

TEST_F(ViewRowsTest, ComponentRowsKeepTheLowerVersionOfEachKey) {
  const ResourceModule module = NumberModule();
  // Class 2 and type 0x4 is a catalogue row (S278, group 1), and only platform, language and
  // version vary between calls.
  auto engine = [](std::string version, std::int64_t platform = 1, std::int64_t language = 1033) {
    return ComponentRecord{2, 0x4, platform, language, std::move(version)};
  };
  // 1.12 ranks below 1.5 ("12" reads as 0.12), so either order shows 1.12.
  EXPECT_THAT(ComponentRows({engine("1.5"), engine("1.12")}, module),
              ElementsAre(ComponentRow{"S278", "S222", "1.12", 1}));
  // Whichever order the two versions arrive in, the row keeps 1.12, the lower by fraction
  // comparison. The first record is traced as added and the second as a duplicate.
  EXPECT_TRUE(Traced("Add Compo:[S278(0002:00000004):1.5:1]"));
  EXPECT_THAT(ComponentRows({engine("1.12"), engine("1.5")}, module),
              ElementsAre(ComponentRow{"S278", "S222", "1.12", 1}));
  EXPECT_TRUE(Traced("Duplicate Compo:[S278(0002:00000004):1.12<>1.5:1:1033]"));

  // Other platforms, languages and catalogue rows are rows of their own, in
  // the order they first arrive; unknown components are left out.
  std::vector<ComponentRecord> components = {
      engine("2.0", 0x1701),
      {9, 0x385, 0x101, 1033, "7.1"},
      {9, 0x999, 1, 1033, "1.0"},
      engine("2.0", 0x1701, 1041),
      {9, 0x39a, 0x2401, 1033, "7.2"},
      engine("1.9", 0x1701),
      {22, 0x8a5, 7, 0, "3.0"},
  };
  // The two 0x1701 records with language 1033 share a row, which keeps 1.9 at the place of the
  // first arrival. Language 1041 gets a row of its own. Class 9 type 0x999 has no catalogue row
  // and is dropped, and platform 7 shows an empty platform text.
  EXPECT_THAT(ComponentRows(components, module),
              ElementsAre(ComponentRow{"S278", "S223", "1.9", 1}, ComponentRow{"S295", "S224", "7.1", 1},
                          ComponentRow{"S278", "S223", "2.0", 1}, ComponentRow{"S295", "S225", "7.2", 1},
                          ComponentRow{"S269", "", "3.0", 3}));
}

TEST(EventRows, CodeTexts) {
  const struct {
    std::int64_t code;
    std::uint32_t scan_type, target_type;
  } types[] = {{0, 150, 1025}, {1, 152, 334}, {2, 151, 335}, {3, 166, 336},
               {4, 150, 337},  {5, 150, 1024}, {6, 150, 1026}, {7, 150, 1025}};
  for (const auto& t : types) {
    SCOPED_TRACE(t.code);
    EXPECT_EQ(ScanTypeString(t.code), t.scan_type);
    EXPECT_EQ(TargetTypeString(t.code), t.target_type);
  }
  // The cases pin the boundaries: at most 0 gives 209, 1 to 50 gives 207, 51 to 65 gives 206, 66
  // to 70 gives 205, 71 gives 208, 72 to 80 gives 205, and 81 up gives 204.
  const std::pair<std::int64_t, std::uint32_t> risks[] = {{-1, 209}, {0, 209},  {1, 207},  {50, 207}, {51, 206},
                                                          {65, 206}, {66, 205}, {70, 205}, {71, 208}, {72, 205},
                                                          {80, 205}, {81, 204}, {100, 204}};
  for (const auto& [level, string] : risks) EXPECT_EQ(RiskLevelString(level), string) << level;

  // Per scan action 2, 3, 4, 5, 6 and another (7): error; result; success.
  const std::int64_t actions[] = {2, 3, 4, 5, 6, 7};
  // ResultString takes the action, a result flag and an error code. A nonzero error picks the
  // error column, and only action 3 tells the two error columns apart by the result flag.
  const std::uint32_t on_error[] = {162, 163, 162, 165, 162, 162};
  const std::uint32_t on_error_with_result[] = {162, 164, 162, 165, 162, 162};
  const std::uint32_t with_result[] = {159, 160, 161, 158, 333, 158};
  const std::uint32_t success[] = {155, 157, 154, 156, 332, 153};
  for (std::size_t i = 0; i < std::size(actions); ++i) {
    SCOPED_TRACE(actions[i]);
    EXPECT_EQ(ResultString(actions[i], 0, 5), on_error[i]);
    EXPECT_EQ(ResultString(actions[i], 1, 5), on_error_with_result[i]);
    EXPECT_EQ(ResultString(actions[i], 1, 0), with_result[i]);
    EXPECT_EQ(ResultString(actions[i], 0, 0), success[i]);
  }
}

// The target column shows the target only for HEU_VORNA_CRYPT detections, with S235 for other
// detections and S1025 for an empty target. multiple_spyware replaces the resource with S235. Scan
// type 3, action 4 and target type 2 map as in the CodeTexts table.
TEST(EventRows, AntiMalwareColumns) {
  const ResourceModule module = NumberModule();
  auto event = [](std::string malware, std::string target, std::int64_t multiple = 0) {
    AntiMalwareEvent e;
    e.malware = std::move(malware);
    e.infected_resource = "/srv/data/a.exe";
    e.scan_type = 3;
    e.scan_action = 4;
    e.target = std::move(target);
    e.target_type = 2;
    e.multiple_spyware = multiple;
    return e;
  };
  const struct {
    const char* label;
    AntiMalwareEvent event;
    const char *resource, *target;
  } cases[] = {
      {"crypt detection shows its target", event("HEU_VORNA_CRYPT", "/proc/42"), "/srv/data/a.exe", "/proc/42"},
      {"other detection hides its target", event("TROJ_X", "/proc/42"), "/srv/data/a.exe", "S235"},
      {"empty target", event("HEU_VORNA_CRYPT", ""), "/srv/data/a.exe", "S1025"},
      {"several spyware items", event("SPY_Y", "", 1), "S235", "S1025"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AntiMalwareRow row = AntiMalwareRowOf(c.event, module);
    EXPECT_EQ(row.malware, c.event.malware);
    EXPECT_EQ(row.resource, c.resource);
    EXPECT_EQ(row.target, c.target);
    EXPECT_EQ(row.scan_type, "S166");
    EXPECT_EQ(row.result, "S154");
    EXPECT_EQ(row.target_type, "S335");
  }
}

TEST(EventRows, ViewsShowTheNewestHundredFirst) {
  const ResourceModule module = NumberModule();
  std::vector<AntiMalwareEvent> am;
  std::vector<WebReputationEvent> wrs;
  // 101 events go in, and the rows keep the newest 100, newest first, so m1 and u1 are dropped.
  // Risk level 101 falls in the 81-and-up band and shows S204.
  for (int i = 1; i <= 101; ++i) {
    am.push_back({.malware = "m" + std::to_string(i)});
    wrs.push_back({"u" + std::to_string(i), i, 0});
  }
  auto am_rows = AntiMalwareRows(am, module);
  auto wrs_rows = WebReputationRows(wrs, module);
  ASSERT_EQ(am_rows.size(), 100u);
  ASSERT_EQ(wrs_rows.size(), 100u);
  EXPECT_EQ(am_rows.front().malware, "m101");
  EXPECT_EQ(am_rows.back().malware, "m2");
  EXPECT_EQ(wrs_rows.front(), (WebReputationRow{EventTimeText(0), "S204", "u101"}));
  EXPECT_EQ(wrs_rows.back().address, "u2");
  EXPECT_EQ(WebReputationRows({{"u", 71, 0}}, module)[0].risk_level, "S208");
}

TEST(EventRows, TimeIsLocalDateAndTime) {
  // TZ is saved and restored afterwards so other tests keep their time zone; tzset is needed after
  // each change for the C time functions to reread it.
  const char* saved = std::getenv("TZ");
  std::optional<std::string> old_tz = saved ? std::optional<std::string>(saved) : std::nullopt;
  auto set_tz = [](const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  };
  set_tz("UTC");
  // 90061 seconds is one day, one hour, one minute and one second past the epoch, so UTC shows
  // 01/02/70 01:01:01. POSIX "UTC-2" is two hours east, giving 03:01:01.
  EXPECT_EQ(EventTimeText(90061), "01/02/70 01:01:01");  // the C locale's formats
  set_tz("UTC-2");
  EXPECT_EQ(EventTimeText(90061), "01/02/70 03:01:01");
  if (old_tz) {
    set_tz(old_tz->c_str());
  } else {
    unsetenv("TZ");
    tzset();
  }
}

TEST_F(ViewRowsTest, EncyclopediaAddressEncodesTheDetectionName) {
  // The name is percent-encoded into the %s of string 216: space, slash, ampersand and equals
  // become %20, %2F, %26 and %3D, and é is encoded as its two UTF-8 bytes. Letters, digits, _, -,
  // . and ~ stay as they are.
  EXPECT_EQ(EncyclopediaAddress("TROJ X/1&a=é", NumberModule()), "https://e.example/?n=TROJ%20X%2F1%26a%3D%C3%A9");
  EXPECT_TRUE(Traced("GoTo Malware Encyclopedia for:[https://e.example/?n=TROJ%20X%2F1%26a%3D%C3%A9]"));
  EXPECT_EQ(EncyclopediaAddress("Eicar_Test-1.~", NumberModule()), "https://e.example/?n=Eicar_Test-1.~");
  // A missing string 216, or one whose format will not take a string, gives an empty address and
  // the trace shown.
  for (const auto& overrides : {Overrides{{216, std::nullopt}}, Overrides{{216, "%d"}}}) {
    EXPECT_EQ(EncyclopediaAddress("TROJ_X", NumberModule(overrides)), "");
    EXPECT_TRUE(Traced("Malware Encyclopedia URL is empty, try default!"));
  }
}

TEST(ToastTexts, TitlesAndLines) {
  const ResourceModule module = NumberModule();
  // A toast carries an image name and three texts: the title, the formatted detection line and the
  // formatted resource line.
  EXPECT_EQ(AntiMalwareToastContent({"Eicar", "eicar.com", false}, module),
            (ToastContent{"ToastMalwareEvent.png", {"S131", "S231(Eicar)", "S232(eicar.com)"}}));
  // A folder path shows its last element.
  for (const char* path : {"/home/u/Downloads/eicar.com", "C:\\Users\\u\\eicar.com"})
    EXPECT_EQ(AntiMalwareToastContent({"Eicar", path, false}, module)->texts[2], "S232(eicar.com)") << path;
  EXPECT_EQ(AntiMalwareToastContent({"Spy", "", true}, module)->texts[2], "S232(S235)");
  // The address keeps only the scheme and host, and risk 71 selects S208, which is formatted into
  // S234.
  EXPECT_EQ(WebReputationToastContent({"http://a.b/c/d", 71}, module),
            (ToastContent{"ToastWRSEvent.png", {"S133", "S233(http://a.b/)", "S234(S208)"}}));
}

// Each case removes one string or gives it a format that does not fit. The content is then nullopt
// instead of a partial toast, and the trace names the string that failed. For spyware, removing
// S235 breaks the resource line's format.
TEST_F(ViewRowsTest, AToastWithAStringThatCannotBeUsedIsNotShown) {
  const AntiMalwareToast am{"Eicar", "eicar.com", false};
  const AntiMalwareToast spyware{"Spy", "", true};
  const WebReputationToast wrs{"http://a.b/c", 71};
  const struct {
    Overrides overrides;
    const AntiMalwareToast* am;  // else the web-reputation toast
    const char* trace;
  } cases[] = {
      {{{131, std::nullopt}}, &am, "Failed to load string IDS_STR_AGENT_ANTI_MALWARE_TITLE/IDS_STR_AGENT_WRS_TITLE\n"},
      {{{231, "%d"}}, &am, "Failed to format string(IDS_NOTIFY_MSG_AM_MALWARE) for MALWARE notification\n"},
      {{{232, "%s %s"}}, &am, "Failed to format string(IDS_NOTIFY_MSG_AM_INFECTED_FILE) for MALWARE notification\n"},
      {{{235, std::nullopt}}, &spyware,
       "Failed to format string(IDS_NOTIFY_MSG_AM_INFECTED_FILE) for MALWARE notification\n"},
      {{{133, std::nullopt}}, nullptr, "Failed to load string IDS_STR_AGENT_WRS_TITLE\n"},
      {{{233, "%d"}}, nullptr, "Failed to format string(IDS_NOTIFY_MSG_WRS_SITE) for WRS notification\n"},
      {{{208, std::nullopt}}, nullptr, "Failed to load string(RISK_LEVEL) for WRS notification\n"},
      {{{234, std::nullopt}}, nullptr, "Failed to format string(IDS_NOTIFY_MSG_WRS_RISK) for WRS notification\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    const ResourceModule module = NumberModule(c.overrides);
    bool shown = c.am ? AntiMalwareToastContent(*c.am, module).has_value()
                      : WebReputationToastContent(wrs, module).has_value();
    EXPECT_FALSE(shown);
    EXPECT_TRUE(Traced(c.trace));
  }
}

// Every string the rows and toasts take is in the shipped English module,
// and the formats take the arguments given to them.
TEST(EnglishModule, HoldsEveryStringTheViewsUse) {
  // Unlike the other tests, this loads the shipped English module and not the synthetic one.
  auto module = ResourceModule::Load(HYA_ENGLISH_MODULE);
  ASSERT_TRUE(module.has_value());
  std::set<std::uint32_t> used = {172, 182, 183, 184, 185, 186, 190, 191, 193, 194, 196, 197, 198, 199,
                                  222, 223, 224, 225, 131, 133, 235, 1025};
  // The lookups below run over every input the views can pass, so every number they can return is
  // collected, not just the ones the earlier tests hit.
  for (auto feature : kKnownFeatures) used.insert(ModuleNameString(feature));
  for (const auto& row : ComponentCatalogue()) used.insert({row.name_string, row.group_string});
  for (const auto& group : kComponentGroups) used.insert(group.header_string);
  for (std::int64_t code = 0; code <= 7; ++code) used.insert({ScanTypeString(code), TargetTypeString(code)});
  for (std::int64_t level = 0; level <= 100; ++level) used.insert(RiskLevelString(level));
  for (std::int64_t action = 0; action <= 7; ++action)
    for (int result = 0; result <= 1; ++result)
      for (int error = 0; error <= 1; ++error) used.insert(ResultString(action, result, error));
  for (std::uint32_t id : used) EXPECT_TRUE(module->String(id).has_value()) << id;

  // Each format is tried with arguments of the types the views pass: a string and a number for
  // 192, a number for 195, and one string for the rest.
  EXPECT_TRUE(module->FormatString(192, "Detect", 10).has_value());
  EXPECT_TRUE(module->FormatString(195, 10).has_value());
  for (std::uint32_t id : {328u, 338u, 231u, 232u, 233u, 234u, 216u})
    EXPECT_TRUE(module->FormatString(id, "x").has_value()) << id;
}

// The views' column headers name what their columns hold, in every shipped
// language module: the English texts exactly, every other module a text of
// its own for each column.
TEST(ShippedModules, ColumnHeadersNameTheirColumns) {
  const std::vector<std::string> anti_malware = {"Time",        "Detection name", "Infected resource", "Scan type",
                                                 "Result",      "Target",         "Target type"};
  const std::vector<std::string> web_reputation = {"Time", "Risk level", "Address"};
  auto headers = [](const ResourceModule& module, const auto& ids) {
    std::vector<std::string> texts;
    // A header missing from a module reads as empty and so fails the non-empty check below.
    for (std::uint32_t id : ids) texts.push_back(module.String(id).value_or(""));
    return texts;
  };
  int modules = 0;
  // Each folder under the resources directory that holds a notifier.mui counts as one language
  // module; other entries are skipped.
  for (const auto& entry : std::filesystem::directory_iterator(HYA_RESOURCES_DIR)) {
    const auto path = entry.path() / "notifier.mui";
    if (!std::filesystem::exists(path)) continue;
    ++modules;
    auto module = ResourceModule::Load(path.string());
    ASSERT_TRUE(module.has_value()) << path;
    const std::string locale = entry.path().filename().string();
    for (const auto& texts : {headers(*module, kAntiMalwareHeaderStrings), headers(*module, kWebReputationHeaderStrings)}) {
      // The set is smaller than the list if two columns share a header text.
      EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), texts.size()) << locale;
      for (const auto& text : texts) EXPECT_FALSE(text.empty()) << locale;
    }
    if (locale == "en-US") {
      EXPECT_EQ(headers(*module, kAntiMalwareHeaderStrings), anti_malware);
      EXPECT_EQ(headers(*module, kWebReputationHeaderStrings), web_reputation);
    }
  }
  // At least one module must be found, so the loop cannot pass without checking anything.
  EXPECT_GE(modules, 1);
}

}  // namespace
}  // namespace hya::notifier
