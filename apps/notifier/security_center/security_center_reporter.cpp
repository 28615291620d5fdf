/*
 * Builds the program's reporter settings and sends the three SecurityCenterReporter operations to
 * three CWindowsSecurityCenter objects that share one SecurityCenterFile. Each public operation
 * takes mutex_ first. ReportAntiMalware and ReportFirewall are called only from
 * UpdateActionCenter, so they run under that lock. UpdateActionCenter first settles the forced-off
 * count, then walks the status's features array, reading each item with ReadFeatureRecord.
 */
#include "apps/notifier/security_center/security_center_reporter.hpp"

#include <filesystem>

#include "apps/notifier/channel/notification_records.hpp"
#include "apps/notifier/common/debug_trace.hpp"
#include "apps/notifier/common/json.hpp"
#include "apps/notifier/common/resources.hpp"
#include "apps/notifier/security_center/security_center_markers.hpp"
#include "apps/notifier/service/status_merge.hpp"
#include "platform/spawn.hpp"

namespace hya::notifier {

namespace {

constexpr std::uint32_t kDisplayNameId = 203;
constexpr std::string_view kProductName = "Halyard Agent";
constexpr int kProductVersion = 20;
constexpr std::string_view kAgentHostName = "hya";
// Forced calls in a row beyond which the anti-malware products are reported off.
constexpr int kForcedOffLimit = 3;

std::string AgentHostPath() {
  auto program = platform::ExecutablePath();
  // When the executable path is unknown, the folder is empty and the host path becomes the bare
  // relative name "hya".
  std::filesystem::path folder = program ? std::filesystem::path(*program).parent_path() : std::filesystem::path();
  return (folder / kAgentHostName).string();
}

}  // namespace

ActionCenterSettings ProgramActionCenterSettings(const ResourceModule* module) {
  std::optional<std::string> name = module ? module->String(kDisplayNameId) : std::nullopt;
  ActionCenterSettings settings;
  settings.folder = SecurityCenterFolder();
  // A module string "Halyard Agent" gives "Halyard Agent 20". Without a module, or without string
  // 203, kProductName is used, and if Format fails the name is used without the version.
  settings.identity.display_name =
      Format("%s %d", name.value_or(std::string(kProductName)), kProductVersion).value_or(std::string(kProductName));
  settings.identity.path = AgentHostPath();
  return settings;
}

// center_ is declared before the three products, so it is built first and they are handed an
// already built file.
ActionCenterReporter::ActionCenterReporter(ActionCenterSettings settings)
    : center_(std::move(settings.folder), settings.lock_wait),
      antiVirus_(SecurityProduct::AntiVirus, center_, settings.identity),
      antiSpyware_(SecurityProduct::AntiSpyware, center_, settings.identity),
      firewall_(SecurityProduct::Firewall, center_, settings.identity) {}

void ActionCenterReporter::ReportAtStart() {
  std::lock_guard lock(mutex_);
  if (MarkerPresent(SecurityMarker::Firewall)) (void)firewall_.UpdateProductStatus(kWscStateOff);
  if (MarkerPresent(SecurityMarker::AntiMalware)) {
    (void)antiVirus_.UpdateProductStatus(kWscStateOff, false);
    (void)antiSpyware_.UpdateProductStatus(kWscStateOff, false);
  }
}

void ActionCenterReporter::UpdateActionCenter(std::string_view status, const cJSON* message, bool force) {
  std::lock_guard lock(mutex_);
  if (!force) {
    // For example, three forced calls only count up. The fourth reports both anti-malware products
    // off and resets the count to 0. A call that is not forced anywhere in between sets the count
    // back to 0.
    forcedOffCount_ = 0;
  } else if (++forcedOffCount_ > kForcedOffLimit) {
    TRACE(kTraceWarning, kTraceSecurityCenter, "Force turn off AntiVirus and AntiSpyware status in Action Center");
    (void)antiVirus_.UpdateProductStatus(kWscStateOff, true);
    (void)antiSpyware_.UpdateProductStatus(kWscStateOff, true);
    forcedOffCount_ = 0;
  }
  // A forced call without a status text stops here, after the count is settled.
  if (status.empty()) return;

  TRACE(kTraceFine, kTraceSecurityCenter, "ui received cmd buffer json %d bytes: %S", status.size(), status);
  if (!message) {
    TRACE(kTraceError, kTraceSecurityCenter, "failed to parse json msg");
    return;
  }
  const cJSON* features = GetAgentStatusDataItem(message, "features");
  if (!cJSON_IsArray(features)) return;
  for (const cJSON* item = features->child; item; item = item->next) {
    FeatureRecord feature = ReadFeatureRecord(item);
    if (feature.name == "am") ReportAntiMalware(feature.on != 0);
    // The firewall is reported on only with at least one rule, so "fw" on with 0 rules is reported
    // off.
    if (feature.name == "fw") ReportFirewall(feature.on != 0 && feature.rules >= 1);
  }
}

void ActionCenterReporter::UnregisterAntiMalware() {
  std::lock_guard lock(mutex_);
  antiVirus_.UnregisterProductForAll();
  antiSpyware_.UnregisterProductForAll();
}

void ActionCenterReporter::ReportAntiMalware(bool on) {
  // The marker is attempted once for each reporter, even when there is no agent key or the
  // creation fails.
  if (!antiMalwareMarked_) {
    CreateMarkerWhenMissing(SecurityMarker::AntiMalware);
    antiMalwareMarked_ = true;
  }
  int state = on ? kWscStateOn : kWscStateOff;
  (void)antiVirus_.UpdateProductStatus(state, true);
  (void)antiSpyware_.UpdateProductStatus(state, true);
}

void ActionCenterReporter::ReportFirewall(bool on) {
  if (!firewallMarked_) {
    CreateMarkerWhenMissing(SecurityMarker::Firewall);
    firewallMarked_ = true;
  }
  (void)firewall_.UpdateProductStatus(on ? kWscStateOn : kWscStateOff);
}

}  // namespace hya::notifier
