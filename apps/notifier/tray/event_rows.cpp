/*
 * Turns anti-malware and web-reputation event records into view rows of display strings, and
 * builds the malware encyclopedia address. Each code goes through a small lookup function to a
 * string number, then to text through ViewString. AntiMalwareRows and WebReputationRows pass their
 * lists to NewestFirst, which walks each list backwards and stops at kEventViewRowLimit.
 */
#include "apps/notifier/tray/event_rows.hpp"

#include <algorithm>
#include <ctime>

#include "apps/notifier/common/debug_trace.hpp"
#include "apps/notifier/tray/view.hpp"
#include "apps/notifier/tray/view_text.hpp"

namespace hya::notifier {

namespace {

constexpr std::uint32_t kStringEmptyTarget = 1025;
constexpr std::uint32_t kStringEncyclopedia = 216;

std::string LocalTimeText(const std::tm& local, const char* format) {
  char text[128];
  // strftime returns 0 when the text would not fit in 128 bytes or is empty, and both cases give
  // "".
  std::size_t n = std::strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}

// The newest limit events of events (oldest first), newest first, as rows.
template <class Row, class Event, class MakeRow>
std::vector<Row> NewestFirst(const std::vector<Event>& events, MakeRow make_row) {
  // Example: 250 events give 100 rows, events[249] down to events[150]; an empty list gives no
  // rows.
  std::size_t count = std::min(events.size(), kEventViewRowLimit);
  std::vector<Row> rows;
  rows.reserve(count);
  for (auto it = events.rbegin(); it != events.rbegin() + static_cast<std::ptrdiff_t>(count); ++it)
    rows.push_back(make_row(*it));
  return rows;
}

}  // namespace

std::string EventTimeText(std::int64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  // Times that localtime_r cannot convert leave the event's time column empty.
  if (!localtime_r(&time, &local)) return {};
  return Format("%s %s", LocalTimeText(local, "%x"), LocalTimeText(local, "%X")).value_or("");
}

std::uint32_t ScanTypeString(std::int64_t scan_type) {
  switch (scan_type) {
    case 1: return 152;
    case 2: return 151;
    case 3: return 166;
    default: return 150;
  }
}

std::uint32_t TargetTypeString(std::int64_t target_type) {
  switch (target_type) {
    case 1: return 334;
    case 2: return 335;
    case 3: return 336;
    case 4: return 337;
    case 5: return 1024;
    case 6: return 1026;
    default: return 1025;
  }
}

std::uint32_t RiskLevelString(std::int64_t risk_level) {
  // The tests run in this order so that 71 is caught before the range test below it: 70 gives 205,
  // 71 gives 208, 72 gives 205, 81 gives 204.
  if (risk_level <= 0) return 209;
  if (risk_level <= 50) return 207;
  if (risk_level <= 65) return 206;
  if (risk_level == 71) return 208;
  if (risk_level <= 80) return 205;
  return 204;
}

std::uint32_t ResultString(std::int64_t scan_action, std::int64_t scan_result, std::int64_t error_code) {
  // A nonzero error code decides first, then a nonzero scan result, then the action alone. Example
  // for action 3: an error and a result give 164, an error only gives 163, a result only gives
  // 160, neither gives 157. Action 5 with a result but no error falls through to 158.
  if (error_code != 0) {
    switch (scan_action) {
      case 3: return scan_result != 0 ? 164 : 163;
      case 5: return 165;
      default: return 162;
    }
  }
  if (scan_result != 0) {
    switch (scan_action) {
      case 2: return 159;
      case 3: return 160;
      case 4: return 161;
      case 6: return 333;
      default: return 158;
    }
  }
  switch (scan_action) {
    case 2: return 155;
    case 3: return 157;
    case 4: return 154;
    case 5: return 156;
    case 6: return 332;
    default: return 153;
  }
}

AntiMalwareRow AntiMalwareRowOf(const AntiMalwareEvent& event, const ResourceModule& module) {
  AntiMalwareRow row;
  row.time = EventTimeText(event.time);
  row.malware = event.malware;
  // When multiple_spyware is set, string kMultipleSpywareString replaces the infected resource.
  row.resource = event.multiple_spyware ? ViewString(module, kMultipleSpywareString) : event.infected_resource;
  row.scan_type = ViewString(module, ScanTypeString(event.scan_type));
  row.result = ViewString(module, ResultString(event.scan_action, event.scan_result, event.error_code));
  // The empty test comes first, so a kTargetShownDetection event without a target still shows
  // string kStringEmptyTarget.
  row.target = event.target.empty()                    ? ViewString(module, kStringEmptyTarget)
               : event.malware == kTargetShownDetection ? event.target
                                                        : ViewString(module, kMultipleSpywareString);
  row.target_type = ViewString(module, TargetTypeString(event.target_type));
  return row;
}

WebReputationRow WebReputationRowOf(const WebReputationEvent& event, const ResourceModule& module) {
  return {EventTimeText(event.time), ViewString(module, RiskLevelString(event.risk_level)), event.url};
}

std::vector<AntiMalwareRow> AntiMalwareRows(const std::vector<AntiMalwareEvent>& events,
                                            const ResourceModule& module) {
  return NewestFirst<AntiMalwareRow>(events, [&](const AntiMalwareEvent& e) { return AntiMalwareRowOf(e, module); });
}

std::vector<WebReputationRow> WebReputationRows(const std::vector<WebReputationEvent>& events,
                                                const ResourceModule& module) {
  return NewestFirst<WebReputationRow>(events,
                                       [&](const WebReputationEvent& e) { return WebReputationRowOf(e, module); });
}

std::string PercentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : text) {
    // The byte is read as unsigned so that bytes above 127 index kHex with 0 to 15: "é" in UTF-8
    // becomes "%C3%A9", and a blank becomes "%20".
    auto byte = static_cast<unsigned char>(c);
    bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0xF];
    }
  }
  return encoded;
}

std::string EncyclopediaAddress(std::string_view detection_name, const ResourceModule& module) {
  // The name is encoded before formatting, so characters such as '&' or '/' in it reach the
  // address as %26 or %2F.
  std::string address = module.FormatString(kStringEncyclopedia, PercentEncoded(detection_name)).value_or("");
  TRACE(kTraceInfo, kTraceTray, "GoTo Malware Encyclopedia for:[%s]", address);
  // This only traces; the empty address is still returned to the caller.
  if (address.empty()) TRACE(kTraceWarning, kTraceTray, "Malware Encyclopedia URL is empty, try default!");
  return address;
}

}  // namespace hya::notifier
