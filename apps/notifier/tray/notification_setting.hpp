// The "Notification" setting of the tray program: HKCU "Software\Quillon\Halyard
// Notifier" => "Notification", a set of bits read at start and written back on
// every change. Failures are traced on the tray component.
#pragma once

#include <cstdint>

namespace hya::notifier {

inline constexpr std::uint32_t kNotifyAntiMalware = 0x1;
inline constexpr std::uint32_t kNotifyWebReputation = 0x2;
inline constexpr std::uint32_t kRunningBalloonShown = 0x80000000;
inline constexpr std::uint32_t kDefaultNotification = kNotifyAntiMalware | kNotifyWebReputation;
inline constexpr const char* kNotificationValue = "Notification";

// Reads "Notification"; when the key or the value cannot be read, traces,
// writes the default back (the value only) and gives the default.
std::uint32_t LoadNotificationSetting();

// Writes "Notification", tracing failures.
void SaveNotificationSetting(std::uint32_t setting);

}  // namespace hya::notifier
