/*
 * Tests the trace masks read from the notifier's user registry key. Each test points the registry
 * at a fresh temporary folder and captures syslog lines. The tests check the default masks, masks
 * changed while running, the routing of platform log lines through those masks, and a malformed
 * line in the key's values file.
 */
#include "apps/notifier/common/debug_trace.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "apps/notifier/common/test/trace_capture.hpp"
#include "platform/log_sink.hpp"
#include "platform/registry.hpp"

namespace hya::notifier {
namespace {

namespace reg = platform::registry;

class DebugTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh folder per test keeps registry values from leaking between tests; TearDown removes
    // it.
    char tmpl[] = "/tmp/nreg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    registry_ = tmpl;
    setenv("HYA_REGISTRY_DIR", registry_.c_str(), 1);
    // Masks are reset both here and in TearDown, so each test starts from the defaults whatever
    // ran before it.
    SetTraceMasks({});
  }
  void TearDown() override {
    platform::SetLogSink({});
    CloseTraceSettings();
    SetTraceMasks({});
    unsetenv("HYA_REGISTRY_DIR");
    std::filesystem::remove_all(registry_);
  }
  void Trace(int n) { TRACE(kTraceInfo, kTraceRelay, "trace %d", n); }

  std::string registry_;
  testing::TraceCapture log_;
};

TEST_F(DebugTraceTest, DefaultMasksWriteNothingAndAMissingKeyKeepsThem) {
  OpenTraceSettings();
  Trace(1);
  EXPECT_TRUE(log_.Take().empty());
  // With no key the masks stay at level 1 and components 2, and an info trace in the relay area
  // writes nothing under them.
  EXPECT_EQ(CurrentTraceMasks().level, 1u);
  EXPECT_EQ(CurrentTraceMasks().components, 2u);
}

TEST_F(DebugTraceTest, MasksChangedLiveActAtTheNextTrace) {
  auto key = reg::Key::Create(reg::Root::CurrentUser, kNotifierUserKey);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->SetDword("DebugLevel", 0xFFFF0008), 0u);  // only the low 16 bits count
  ASSERT_EQ(key->SetDword("DebugComponents", 4), 0u);
  OpenTraceSettings();
  // 0xFFFF0008 is read as 8, its low 16 bits.
  EXPECT_EQ(CurrentTraceMasks().level, 8u);
  Trace(1);
  EXPECT_EQ(log_.Take(), std::vector<std::string>{"trace 1 (Trace)"});

  // No OpenTraceSettings call follows the change: the new value takes effect at the very next
  // trace.
  ASSERT_EQ(key->SetDword("DebugComponents", 2), 0u);  // relay traces off
  Trace(2);
  EXPECT_TRUE(log_.Take().empty());
  ASSERT_EQ(key->SetDword("DebugComponents", 0xFFFFFFFF), 0u);
  Trace(3);
  EXPECT_EQ(log_.Take(), std::vector<std::string>{"trace 3 (Trace)"});
}

// The platform layer's lines join the trace, each once, under its level and
// area's masks, and no longer reach standard error of their own.
TEST_F(DebugTraceTest, PlatformLinesGoToTheTraceUnderTheirMasksOnly) {
  TracePlatformLines();
  struct Case {
    TraceMasks masks;
    platform::LogLevel level;
    const char* text;
    bool traced;
  };
  // Each case is traced only when both its level and its area pass: registry lines fall under
  // kTraceUtility, service lines under kTraceService, and pipe lines under kTraceChannel. A Debug
  // line needs kTraceDetail, where kTraceInfo is not enough.
  const Case cases[] = {
      {{0xFFFF, 0xFFFFFFFF}, platform::LogLevel::Warning, "registry: v.reg:3: malformed line skipped", true},
      {{kTraceWarning, kTraceUtility}, platform::LogLevel::Warning, "registry: v.reg:3: malformed line skipped", true},
      {{kTraceWarning, kTraceService}, platform::LogLevel::Warning, "registry: v.reg:3: malformed line skipped", false},
      {{kTraceInfo, kTraceService}, platform::LogLevel::Info, "service: control 1 dropped: no control handler yet", true},
      {{kTraceInfo, kTraceService}, platform::LogLevel::Debug, "service: control 1 answered 0", false},
      {{kTraceDetail, kTraceService}, platform::LogLevel::Debug, "service: control 1 answered 0", true},
      {{kTraceError, kTraceChannel}, platform::LogLevel::Error, "pipe: the folder f mode 0700 changed to 0711", true},
      {{kTraceError, kTraceUtility}, platform::LogLevel::Error, "pipe: the folder f mode 0700 changed to 0711", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SetTraceMasks(c.masks);
    ::testing::internal::CaptureStderr();
    platform::LogLine(c.level, c.text);
    // Standard error must stay empty in every case, whether or not the line is traced.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(log_.Take(), c.traced ? std::vector<std::string>{std::string(c.text) + " (platform)"}
                                    : std::vector<std::string>{});
  }
}

// A malformed line of the trace key's own values is logged while the masks
// are read: it is traced once they are, not waited for under their lock.
TEST_F(DebugTraceTest, AMalformedLineOfTheTraceKeyIsTracedAfterTheMasksAreRead) {
  auto key = reg::Key::Create(reg::Root::CurrentUser, kNotifierUserKey);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->SetDword("DebugLevel", 0xFFFF), 0u);
  ASSERT_EQ(key->SetDword("DebugComponents", 0xFFFFFFFF), 0u);
  std::filesystem::path values;
  // The key's values file is found by name anywhere under the temporary registry folder, and a
  // line that is not a value is then appended to it.
  for (const auto& e : std::filesystem::recursive_directory_iterator(registry_))
    if (e.path().filename() == ".values") values = e.path();
  ASSERT_FALSE(values.empty());
  { std::ofstream(values, std::ios::app) << "not a value line\n"; }
  TracePlatformLines();
  // The masks are still read despite the bad line, and the malformed-line message, from the
  // registry area, must be the first traced line.
  OpenTraceSettings();
  EXPECT_EQ(CurrentTraceMasks().level, 0xFFFFu);
  auto lines = log_.Take();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find(": malformed line skipped (platform)"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].rfind("registry: ", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace hya::notifier
