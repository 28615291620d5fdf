/*
 * Reads parsed JSON notifications into plain records. Callers pick a reader by the kind KindOfType
 * gives for the "type" value, and each Read function fills its record from one object's keys
 * through the JSON helpers. ReadAgentStatus builds on ReadFeatureRecord and ReadComponentRecord:
 * it seeds a table with every known module as not capable, overlays the features that arrived,
 * then works out the dependency of "sap" and "icap" on "am" and the scanner flag. ShortenAddress
 * and FileNamePart are string helpers for display, and no function keeps state between calls.
 */
#include "apps/notifier/channel/notification_records.hpp"

#include <map>

#include "apps/notifier/common/json.hpp"

namespace hya::notifier {

namespace {

// Turns JsonTrue's answer into the 0 or 1 that the record fields hold.
int Flag(const cJSON* object, const char* key) { return JsonTrue(object, key) ? 1 : 0; }

// Stands for a known module that no feature object named; every other field keeps its default, so
// such a module reads as off, with mode 0 and rules 0.
FeatureRecord NotInstalled(std::string_view name) {
  FeatureRecord record;
  record.name = std::string(name);
  record.not_capable = 1;
  return record;
}

}  // namespace

NotificationKind KindOfType(std::string_view type) {
  if (type == "AgentStatus") return NotificationKind::AgentStatus;
  if (type == "AntiMalware") return NotificationKind::AntiMalware;
  if (type == "WebReputation") return NotificationKind::WebReputation;
  return NotificationKind::Other;
}

FeatureRecord ReadFeatureRecord(const cJSON* feature) {
  FeatureRecord record;
  record.name = JsonString(feature, "name");
  // The mode bits add up: an object with "isTap" and "isPrevent" true gives 4 | 1 = 5.
  if (JsonTrue(feature, "isTap")) record.mode |= kModeTap;
  if (JsonTrue(feature, "isDetect")) record.mode |= kModeDetect;
  if (JsonTrue(feature, "isPrevent")) record.mode |= kModePrevent;
  record.rules = JsonInt(feature, "rules");
  record.real_time = Flag(feature, "isRealTime");
  record.driver_offline = Flag(feature, "isDriverOffline");
  // A real-time module counts as on even when "isConfigured" is false or absent.
  record.on = (record.real_time != 0 || JsonTrue(feature, "isConfigured")) ? 1 : 0;
  record.not_capable = Flag(feature, "isNotCapable");
  // Only virtual or none here; the link of "sap" and "icap" to "am" is set later, in
  // ReadAgentStatus.
  record.dependency = JsonTrue(feature, "isDependencyVirtual") ? kDependencyVirtual : kDependencyNone;
  return record;
}

ComponentRecord ReadComponentRecord(const cJSON* component) {
  ComponentRecord record;
  record.component_class = JsonInt(component, "class");
  record.type = JsonInt(component, "type");
  record.platform = JsonInt(component, "platform");
  record.language = JsonInt(component, "language");
  record.version = JsonString(component, "version", "0.0");
  return record;
}

AgentStatus ReadAgentStatus(const cJSON* data) {
  // std::less<> lets find take a const char* or string_view as it is. Seeding every known name
  // first means each find below, for "am", "sap", "icap" and each of kKnownFeatures, always hits
  // an entry.
  std::map<std::string, FeatureRecord, std::less<>> table;
  for (std::string_view name : kKnownFeatures) table[std::string(name)] = NotInstalled(name);
  const cJSON* feature = nullptr;
  // A named feature replaces its placeholder, and a later duplicate replaces an earlier one. An
  // unknown name (or a missing one, read as empty) adds an entry that is never copied out, since
  // the output walks kKnownFeatures only. With no "features" array the loop runs zero times.
  cJSON_ArrayForEach(feature, cJSON_GetObjectItem(data, "features")) {
    FeatureRecord record = ReadFeatureRecord(feature);
    table[record.name] = record;
  }

  const FeatureRecord& am = table.find("am")->second;
  // Example: "am" on with driver_offline 1 gives false, so both scanners get kDependencyMissing.
  const bool am_serves = am.on != 0 && am.driver_offline == 0;
  for (const char* name : {"sap", "icap"}) {
    FeatureRecord& record = table.find(name)->second;
    // A virtual dependency from the object is kept; anything else becomes Met or Missing. A
    // placeholder "sap" also gets Met or Missing, and is hidden because it is not capable.
    if (record.dependency != kDependencyVirtual) record.dependency = am_serves ? kDependencyMet : kDependencyMissing;
    if (record.not_capable != 0) record.hidden = 1;
  }

  AgentStatus status;
  // The output follows kKnownFeatures order, not the order the features arrived in.
  for (std::string_view name : kKnownFeatures) status.features.push_back(table.find(name)->second);
  status.flags.is_virtual = Flag(data, "isVirtual");
  status.flags.is_activated = Flag(data, "isActivated");
  status.flags.is_relay = Flag(data, "isRelay");
  status.flags.combined_mode = Flag(data, "combinedMode");
  // Uses the table's on values, so a scanner that is missing or only a placeholder counts as off.
  status.scanner = (table.find("sap")->second.on != 0 || table.find("icap")->second.on != 0) ? 1 : 0;

  const cJSON* component = nullptr;
  cJSON_ArrayForEach(component, cJSON_GetObjectItem(data, "components")) {
    status.components.push_back(ReadComponentRecord(component));
  }
  return status;
}

AntiMalwareNotification ReadAntiMalware(const cJSON* data) {
  AntiMalwareNotification notification;
  AntiMalwareEvent& event = notification.event;
  event.malware = JsonString(data, "malware");
  event.infected_resource = JsonString(data, "infected_resource");
  event.target = JsonString(data, "target");
  event.multiple_spyware = JsonInt(data, "multiple_spyware");
  event.scan_type = JsonInt(data, "scanType");
  event.scan_action = JsonInt(data, "scanAction");
  event.scan_result = JsonInt(data, "scanResult");
  event.error_code = JsonInt(data, "errorCode");
  event.time = JsonInt(data, "time");
  event.target_type = JsonInt(data, "targetType");
  notification.user_sid = JsonString(data, "userSid");
  return notification;
}

std::optional<WebReputationEvent> ReadWebReputation(const cJSON* data) {
  WebReputationEvent event;
  event.url = JsonString(data, "url");
  event.time = JsonInt(data, "time");
  // Defaults to -1 so an absent key fails the check below; 0 is a valid level.
  event.risk_level = JsonInt(data, "riskLevel", -1);
  if (event.risk_level < 0 || event.url.empty()) return std::nullopt;
  return event;
}

std::string ShortenAddress(std::string_view address) {
  std::size_t from = 0;
  if (auto scheme = address.find("://"); scheme != std::string_view::npos) from = scheme + 3;
  auto slash = address.find('/', from);
  if (slash == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, slash + 1));
}

std::string FileNamePart(std::string_view path) {
  // "C:\dir\f.txt" gives "f.txt"; a path ending in a separator gives an empty string; a path with
  // no separator comes back whole.
  auto last = path.find_last_of("/\\");
  return std::string(last == std::string_view::npos ? path : path.substr(last + 1));
}

}  // namespace hya::notifier
