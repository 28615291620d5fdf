// The notification messages that the agent sends and the notifier service
// relays, read into records. Pure functions over parsed JSON: the tray's UI
// client thread, the service (which reads the status it needs) and the
// dialogs all read the schema through here.
//
// Keys match in any letter case; "type" and feature "name" values compare
// exactly. Numbers are read with JsonInt (true 1, false 0), texts with
// JsonString; a missing value is 0 or empty unless stated. Texts stay UTF-8.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cjson/cJSON.h>

namespace hya::notifier {

// The module keys in display order; the status shows these and no others.
inline constexpr std::array<std::string_view, 10> kKnownFeatures = {"am", "wrs", "fw",  "ips", "im",
                                                                    "li", "ac",  "sap", "icap", "sensor"};

// Feature record mode bits.
inline constexpr int kModePrevent = 1;
inline constexpr int kModeDetect = 2;
inline constexpr int kModeTap = 4;

// Feature record dependency values of "sap" and "icap".
inline constexpr int kDependencyNone = 0;
inline constexpr int kDependencyMet = 1;      // "am" is on and its driver online
inline constexpr int kDependencyMissing = 2;  // "am" is off or its driver offline
inline constexpr int kDependencyVirtual = 3;  // served by the virtual appliance

struct FeatureRecord {
  std::string name;
  int mode = 0;  // kMode* bits
  std::int64_t rules = 0;  // negative: the module has no rule count
  int real_time = 0;
  int driver_offline = 0;
  int on = 0;  // real time or configured
  int not_capable = 0;
  int dependency = kDependencyNone;
  int hidden = 0;
  friend bool operator==(const FeatureRecord&, const FeatureRecord&) = default;
};

struct ComponentRecord {
  std::int64_t component_class = 0;
  std::int64_t type = 0;
  std::int64_t platform = 0;
  std::int64_t language = 0;
  std::string version = "0.0";
  friend bool operator==(const ComponentRecord&, const ComponentRecord&) = default;
};

struct AgentFlags {
  int is_virtual = 0;
  int is_activated = 0;
  int is_relay = 0;
  int combined_mode = 0;
  friend bool operator==(const AgentFlags&, const AgentFlags&) = default;
};

// One "AgentStatus" notification as the status and component views take it.
struct AgentStatus {
  std::vector<FeatureRecord> features;  // the known modules, in display order
  AgentFlags flags;
  int scanner = 0;  // "sap" or "icap" is on
  std::vector<ComponentRecord> components;  // in arrival order
};

struct AntiMalwareEvent {
  std::string malware;
  std::string infected_resource;
  std::int64_t scan_type = 0;
  std::int64_t scan_action = 0;
  std::int64_t error_code = 0;
  std::int64_t scan_result = 0;
  std::int64_t multiple_spyware = 0;
  std::string target;
  std::int64_t target_type = 0;
  std::int64_t time = 0;  // seconds since 1970-01-01 UTC
  friend bool operator==(const AntiMalwareEvent&, const AntiMalwareEvent&) = default;
};

// An "AntiMalware" notification: the event and the user it belongs to
// (empty: every user).
struct AntiMalwareNotification {
  AntiMalwareEvent event;
  std::string user_sid;
};

struct WebReputationEvent {
  std::string url;
  std::int64_t risk_level = -1;
  std::int64_t time = 0;  // seconds since 1970-01-01 UTC
  friend bool operator==(const WebReputationEvent&, const WebReputationEvent&) = default;
};

enum class NotificationKind { AgentStatus, AntiMalware, WebReputation, Other };

// The kind named by a notification's "type" value.
NotificationKind KindOfType(std::string_view type);

// One feature object as a record (dependency 3 or 0, never hidden).
FeatureRecord ReadFeatureRecord(const cJSON* feature);
// One component object.
ComponentRecord ReadComponentRecord(const cJSON* component);
// An "AgentStatus" data object: every known module (a missing one not
// capable), "sap" and "icap" with their dependency on "am" and hidden when not
// capable, the flags, the scanner flag and the components.
AgentStatus ReadAgentStatus(const cJSON* data);
AntiMalwareNotification ReadAntiMalware(const cJSON* data);
// A "WebReputation" data object; nothing when the address is empty or the
// risk level negative (or absent).
std::optional<WebReputationEvent> ReadWebReputation(const cJSON* data);

// The address up to and with the first "/" after its host: "http://a.b/c/d"
// gives "http://a.b/", "a.b/c" gives "a.b/"; one without that "/" stays whole.
std::string ShortenAddress(std::string_view address);
// The last element of a path: the text after the last '/' or '\'.
std::string FileNamePart(std::string_view path);

}  // namespace hya::notifier
