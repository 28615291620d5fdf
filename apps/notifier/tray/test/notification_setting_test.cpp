/*
 * Tests loading and saving the "Notification" value under kNotifierUserKey. HYA_REGISTRY_DIR
 * points the registry at a fresh temporary folder, so each test starts without the key, and
 * TearDown removes the folder.
 */
#include "apps/notifier/tray/notification_setting.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "apps/notifier/common/debug_trace.hpp"
#include "platform/registry.hpp"

namespace hya::notifier {
namespace {

class NotificationSettingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nreg-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place and returns null on failure, so registry_ holds
    // the created folder's path.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    registry_ = tmpl;
    setenv("HYA_REGISTRY_DIR", registry_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("HYA_REGISTRY_DIR");
    std::filesystem::remove_all(registry_);
  }
  std::string registry_;
};

// A missing key, or a value stored as another type, loads as 3 and writes 3 back as a number. Any
// stored number, including 0 and one with the high bit set, loads unchanged.
TEST_F(NotificationSettingTest, AnUnreadableValueIsTheDefaultAndWrittenBack) {
  namespace reg = platform::registry;
  EXPECT_EQ(LoadNotificationSetting(), 3u);  // no key
  auto key = reg::Key::Open(reg::Root::CurrentUser, kNotifierUserKey);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->GetDword("Notification").value_or(0), 3u);

  for (std::uint32_t stored : {0u, 2u, 0x80000001u}) {
    ASSERT_EQ(key->SetDword("Notification", stored), 0u);
    EXPECT_EQ(LoadNotificationSetting(), stored);
  }
  ASSERT_EQ(key->SetString("Notification", "3"), 0u);  // another type: unreadable
  EXPECT_EQ(LoadNotificationSetting(), 3u);
  EXPECT_EQ(key->GetDword("Notification").value_or(0), 3u);
}

TEST_F(NotificationSettingTest, ASavedValueIsWhatTheNextLoadReads) {
  namespace reg = platform::registry;
  // The last case shows that a flag outside the toast bits survives a save and load.
  for (std::uint32_t setting : {0u, kNotifyWebReputation, kDefaultNotification | kRunningBalloonShown}) {
    SaveNotificationSetting(setting);
    auto key = reg::Key::Open(reg::Root::CurrentUser, kNotifierUserKey);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->GetDword("Notification").value_or(1), setting);
    EXPECT_EQ(LoadNotificationSetting(), setting);
  }
}

}  // namespace
}  // namespace hya::notifier
