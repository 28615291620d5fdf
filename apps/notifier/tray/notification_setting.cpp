/*
 * Loads and saves the tray's notification bit set in a per-user registry value through the
 * platform registry wrapper, falling back to kDefaultNotification.
 */
#include "apps/notifier/tray/notification_setting.hpp"

#include "apps/notifier/common/debug_trace.hpp"
#include "platform/registry.hpp"

namespace hya::notifier {

namespace reg = platform::registry;

std::uint32_t LoadNotificationSetting() {
  // If the key cannot be opened, the default is returned and nothing is written.
  auto key = reg::Key::Create(reg::Root::CurrentUser, kNotifierUserKey);
  if (!key) {
    TRACE(kTraceError, kTraceTray, "Faile to open key Software\\Quillon\\Halyard Notifier");
    return kDefaultNotification;
  }
  if (auto value = key->GetDword(kNotificationValue)) return *value;
  TRACE(kTraceWarning, kTraceTray, "Faile to Read key Software\\Quillon\\Halyard Notifier=>Notification");
  // A value that cannot be read is replaced by the default, so later starts can read it. A nonzero
  // result from SetDword counts as a failure and is only traced.
  if (key->SetDword(kNotificationValue, kDefaultNotification) != 0) {
    TRACE(kTraceError, kTraceTray, "Faile to Write key Software\\Quillon\\Halyard Notifier=>Notification");
  }
  return kDefaultNotification;
}

void SaveNotificationSetting(std::uint32_t setting) {
  auto key = reg::Key::Create(reg::Root::CurrentUser, kNotifierUserKey);
  if (!key) {
    TRACE(kTraceError, kTraceTray, "Faile to open key Software\\Quillon\\Halyard Notifier");
    return;
  }
  if (key->SetDword(kNotificationValue, setting) != 0)
    TRACE(kTraceError, kTraceTray, "Faile to Write key Software\\Quillon\\Halyard Notifier=>Notification");
}

}  // namespace hya::notifier
