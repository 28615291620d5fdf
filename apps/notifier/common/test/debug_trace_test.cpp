#include "apps/notifier/common/debug_trace.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "apps/notifier/common/test/trace_capture.hpp"
#include "platform/registry.hpp"

namespace hya::notifier {
namespace {

namespace reg = platform::registry;

class DebugTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nreg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    registry_ = tmpl;
    setenv("HYA_REGISTRY_DIR", registry_.c_str(), 1);
    SetTraceMasks({});
  }
  void TearDown() override {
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
  EXPECT_EQ(CurrentTraceMasks().level, 1u);
  EXPECT_EQ(CurrentTraceMasks().components, 2u);
}

TEST_F(DebugTraceTest, MasksChangedLiveActAtTheNextTrace) {
  auto key = reg::Key::Create(reg::Root::CurrentUser, kNotifierUserKey);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->SetDword("DebugLevel", 0xFFFF0008), 0u);  // only the low 16 bits count
  ASSERT_EQ(key->SetDword("DebugComponents", 4), 0u);
  OpenTraceSettings();
  EXPECT_EQ(CurrentTraceMasks().level, 8u);
  Trace(1);
  EXPECT_EQ(log_.Take(), std::vector<std::string>{"trace 1 (Trace)"});

  ASSERT_EQ(key->SetDword("DebugComponents", 2), 0u);  // relay traces off
  Trace(2);
  EXPECT_TRUE(log_.Take().empty());
  ASSERT_EQ(key->SetDword("DebugComponents", 0xFFFFFFFF), 0u);
  Trace(3);
  EXPECT_EQ(log_.Take(), std::vector<std::string>{"trace 3 (Trace)"});
}

}  // namespace
}  // namespace hya::notifier
