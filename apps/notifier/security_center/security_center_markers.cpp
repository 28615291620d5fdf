/*
 * Checks for and makes the empty registry keys that record which product groups have been
 * reported. When the HKLM agent key exists, the marker key itself decides. Without the agent key,
 * the notifier's HKCU key stands for both markers. Markers are only made under an existing agent
 * key.
 */
#include "apps/notifier/security_center/security_center_markers.hpp"

#include "apps/notifier/common/debug_trace.hpp"
#include "platform/registry.hpp"

namespace hya::notifier {

namespace {

namespace reg = platform::registry;

constexpr std::string_view kAgentKey = "Software\\Quillon\\Halyard Agent";

bool KeyExists(reg::Root root, std::string_view subkey) { return reg::Key::Open(root, subkey).has_value(); }

}  // namespace

std::string_view MarkerKeyPath(SecurityMarker marker) {
  switch (marker) {
    case SecurityMarker::AntiMalware: return "Software\\Quillon\\Halyard Agent\\AntiMalware";
    case SecurityMarker::Firewall: return "Software\\Quillon\\Halyard Agent\\Firewall";
  }
  return "";
}

bool MarkerPresent(SecurityMarker marker) {
  // When the agent key exists, the notifier's user key is never consulted, even if the marker key
  // is missing.
  if (KeyExists(reg::Root::LocalMachine, kAgentKey)) return KeyExists(reg::Root::LocalMachine, MarkerKeyPath(marker));
  return KeyExists(reg::Root::CurrentUser, kNotifierUserKey);
}

void CreateMarkerWhenMissing(SecurityMarker marker) {
  if (!KeyExists(reg::Root::LocalMachine, kAgentKey) || KeyExists(reg::Root::LocalMachine, MarkerKeyPath(marker))) {
    return;
  }
  // A failure to create the key is only traced, and the caller is not told.
  if (auto key = reg::Key::Create(reg::Root::LocalMachine, MarkerKeyPath(marker)); !key) {
    TRACE(kTraceWarning, kTraceSecurityCenter, "Failed to create the marker key %s [%d]", MarkerKeyPath(marker),
          key.error());
  }
}

}  // namespace hya::notifier
