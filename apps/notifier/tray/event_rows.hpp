// The notification dialog's rows: the anti-malware and web-reputation views,
// newest event at the top and at most 100 rows, with the texts of their
// codes from the resource module; and the malware encyclopedia's address of
// a detection.
//
// Anti-malware columns: time, detection name, infected resource (string 235
// for an event that covers several spyware items), scan type, result,
// target (string 1025 when empty; the target itself only for a
// "HEU_VORNA_CRYPT" detection, string 235 otherwise), target type.
// Web-reputation columns: time, risk level, address.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/notifier/channel/notification_records.hpp"
#include "apps/notifier/common/resources.hpp"

namespace hya::notifier {

inline constexpr std::size_t kEventViewRowLimit = 100;
// The header strings of the views' columns, in column order.
inline constexpr std::array<std::uint32_t, 7> kAntiMalwareHeaderStrings = {142, 143, 144, 145, 146, 330, 331};
inline constexpr std::array<std::uint32_t, 3> kWebReputationHeaderStrings = {147, 148, 149};
inline constexpr std::string_view kTargetShownDetection = "HEU_VORNA_CRYPT";

struct AntiMalwareRow {
  std::string time, malware, resource, scan_type, result, target, target_type;
  friend bool operator==(const AntiMalwareRow&, const AntiMalwareRow&) = default;
};

struct WebReputationRow {
  std::string time, risk_level, address;
  friend bool operator==(const WebReputationRow&, const WebReputationRow&) = default;
};

// Seconds since 1970 as local date and time in the formats of the process's
// LC_TIME locale ("%x" and "%X"), joined by a blank; "" when out of range.
std::string EventTimeText(std::int64_t seconds);

// String numbers of the codes.
// Scan type 1 152, 2 151, 3 166, other 150.
std::uint32_t ScanTypeString(std::int64_t scan_type);
// Target type 1 to 6: 334, 335, 336, 337, 1024, 1026; other 1025.
std::uint32_t TargetTypeString(std::int64_t target_type);
// Risk level up to 0: 209; 1-50 207; 51-65 206; 66-80 205 except 71 208; above 80 204.
std::uint32_t RiskLevelString(std::int64_t risk_level);
// The result of a scan action (2 to 6, or other) by its error code and scan result.
std::uint32_t ResultString(std::int64_t scan_action, std::int64_t scan_result, std::int64_t error_code);

AntiMalwareRow AntiMalwareRowOf(const AntiMalwareEvent& event, const ResourceModule& module);
WebReputationRow WebReputationRowOf(const WebReputationEvent& event, const ResourceModule& module);
// The views' rows of event lists given oldest first: newest first, the newest 100.
std::vector<AntiMalwareRow> AntiMalwareRows(const std::vector<AntiMalwareEvent>& events,
                                            const ResourceModule& module);
std::vector<WebReputationRow> WebReputationRows(const std::vector<WebReputationEvent>& events,
                                                const ResourceModule& module);

// text with every byte other than A-Z a-z 0-9 - . _ ~ as %XX.
std::string PercentEncoded(std::string_view text);
// String 216 formatted with the percent-encoded detection name, traced as
// "GoTo Malware Encyclopedia for:[<address>]"; "" (with the trace "Malware
// Encyclopedia URL is empty, try default!") when 216 is missing or does not
// take one text.
std::string EncyclopediaAddress(std::string_view detection_name, const ResourceModule& module);

}  // namespace hya::notifier
