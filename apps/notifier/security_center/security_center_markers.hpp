// The registry markers that say a product group has been reported to the
// Security Center on this computer: keys without values under HKLM
// "Software\Quillon\Halyard Agent" ("AntiMalware": the anti-virus and
// anti-spyware products, "Firewall": the firewall product).
//
// A marker counts as present when the agent key and the marker key both
// exist, or when the agent key is missing but HKCU
// "Software\Quillon\Halyard Notifier" exists.
#pragma once

#include <string_view>

namespace hya::notifier {

enum class SecurityMarker { AntiMalware, Firewall };

// "Software\Quillon\Halyard Agent\AntiMalware" or "...\Firewall".
std::string_view MarkerKeyPath(SecurityMarker marker);

bool MarkerPresent(SecurityMarker marker);

// Makes the marker key when the agent key exists and the marker key does not
// (a failure is traced).
void CreateMarkerWhenMissing(SecurityMarker marker);

}  // namespace hya::notifier
