/*
 * Builds the texts of the two toast kinds from the resource module. Each string is loaded or
 * formatted in turn and passed through Checked. The first one missing makes the function return
 * nullopt, after the trace of that step. Otherwise the result pairs the kind's image name with
 * three texts, in order: the title, the first detail line and the second detail line.
 */
#include "apps/notifier/tray/toast_texts.hpp"

#include "apps/notifier/common/debug_trace.hpp"
#include "apps/notifier/tray/event_rows.hpp"

namespace hya::notifier {

namespace {

constexpr std::uint32_t kStringAntiMalwareTitle = 131;
constexpr std::uint32_t kStringWebReputationTitle = 133;
constexpr std::uint32_t kStringMalwareLine = 231;
constexpr std::uint32_t kStringInfectedFileLine = 232;
constexpr std::uint32_t kStringSiteLine = 233;
constexpr std::uint32_t kStringRiskLine = 234;

// The text, or nothing after the trace failure.
std::optional<std::string> Checked(std::optional<std::string> text, std::string_view failure) {
  // Traces at error level only when the text is empty, and returns it unchanged, so each caller
  // still tests the result.
  if (!text) TRACE(kTraceError, kTraceTray, "%s", failure);
  return text;
}

}  // namespace

std::optional<ToastContent> AntiMalwareToastContent(const AntiMalwareToast& toast, const ResourceModule& module) {
  auto title = Checked(module.String(kStringAntiMalwareTitle),
                       "Failed to load string IDS_STR_AGENT_ANTI_MALWARE_TITLE/IDS_STR_AGENT_WRS_TITLE\n");
  if (!title) return std::nullopt;
  auto malware = Checked(module.FormatString(kStringMalwareLine, toast.malware),
                         "Failed to format string(IDS_NOTIFY_MSG_AM_MALWARE) for MALWARE notification\n");
  if (!malware) return std::nullopt;
  // Both branches yield an optional: either string kMultipleSpywareString as it stands, or the
  // file name part of the resource path.
  auto resource = toast.multiple_spyware ? module.String(kMultipleSpywareString) : FileNamePart(toast.resource_file);
  // An empty resource skips the format, so a missing multiple-spyware string or file name is
  // reported by this infected-file trace.
  auto file = Checked(resource ? module.FormatString(kStringInfectedFileLine, *resource) : std::nullopt,
                      "Failed to format string(IDS_NOTIFY_MSG_AM_INFECTED_FILE) for MALWARE notification\n");
  if (!file) return std::nullopt;
  // The order of texts is fixed: title, malware line, infected-file line.
  return ToastContent{std::string(kAntiMalwareToastImage), {std::move(*title), std::move(*malware), std::move(*file)}};
}

std::optional<ToastContent> WebReputationToastContent(const WebReputationToast& toast, const ResourceModule& module) {
  auto title = Checked(module.String(kStringWebReputationTitle), "Failed to load string IDS_STR_AGENT_WRS_TITLE\n");
  if (!title) return std::nullopt;
  // The address is shortened by ShortenAddress before it is formatted into the site line.
  auto site = Checked(module.FormatString(kStringSiteLine, ShortenAddress(toast.address)),
                      "Failed to format string(IDS_NOTIFY_MSG_WRS_SITE) for WRS notification\n");
  if (!site) return std::nullopt;
  // The numeric risk level is first mapped to a string id and loaded; that text is then formatted
  // into the risk line below, each step with its own trace.
  auto risk_level = Checked(module.String(RiskLevelString(toast.risk_level)),
                            "Failed to load string(RISK_LEVEL) for WRS notification\n");
  if (!risk_level) return std::nullopt;
  auto risk = Checked(module.FormatString(kStringRiskLine, *risk_level),
                      "Failed to format string(IDS_NOTIFY_MSG_WRS_RISK) for WRS notification\n");
  if (!risk) return std::nullopt;
  return ToastContent{std::string(kWebReputationToastImage), {std::move(*title), std::move(*site), std::move(*risk)}};
}

}  // namespace hya::notifier
