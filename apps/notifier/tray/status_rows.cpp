/*
 * Builds the status view's rows from a status state: an agent row whose name, state and image
 * follow the agent flags, then one row per visible feature record, with its state text and image
 * picked by an ordered chain of checks. String ids are resolved through the resource module. State
 * texts that take arguments go through FormatString. While the agent is not activated, each
 * feature row's image is overwritten after the row is built.
 */
#include "apps/notifier/tray/status_rows.hpp"

#include <optional>

#include "apps/notifier/common/debug_trace.hpp"
#include "apps/notifier/tray/view_text.hpp"

namespace hya::notifier {

namespace {

constexpr std::uint32_t kStringAgent = 182;
constexpr std::uint32_t kStringVirtualAppliance = 183;
constexpr std::uint32_t kStringRelay = 172;
constexpr std::uint32_t kStringScanner = 351;
constexpr std::uint32_t kStringUnknown = 184;
constexpr std::uint32_t kStringActivated = 185;
constexpr std::uint32_t kStringNotActivated = 186;

constexpr std::uint32_t kStringOn = 190;
constexpr std::uint32_t kStringOnRealTime = 191;
constexpr std::uint32_t kStringModeRules = 192;  // mode text, rule count
constexpr std::uint32_t kStringDriverOffline = 193;
constexpr std::uint32_t kStringOff = 194;
constexpr std::uint32_t kStringOnRules = 195;  // rule count
constexpr std::uint32_t kStringNotCapable = 196;
constexpr std::uint32_t kStringPrevent = 197;
constexpr std::uint32_t kStringDetect = 198;
constexpr std::uint32_t kStringTap = 199;
constexpr std::uint32_t kStringDependencyMissing = 328;  // on text
constexpr std::uint32_t kStringDependencyVirtual = 338;  // on text

constexpr int kImageOn = 0;
constexpr int kImageDependent = 1;
constexpr int kImageDriverOffline = 2;
constexpr int kImageOff = 3;
constexpr int kImageNotAvailable = 4;
constexpr int kImageAgent = 5;
constexpr int kImageVirtual = 6;
constexpr int kImageRelay = 7;
constexpr int kImageScanner = 8;

struct ModuleName {
  std::string_view key;
  std::uint32_t string;
};
constexpr ModuleName kModuleNames[] = {{"am", 176},  {"wrs", 177}, {"fw", 178},   {"ips", 179},  {"im", 180},
                                       {"li", 181},  {"sap", 327}, {"icap", 352}, {"ac", 353},   {"sensor", 360}};
constexpr std::uint32_t kStringOtherModule = 189;

// In combined mode the name joins the agent and virtual appliance texts with "/"; otherwise the
// first set flag among is_virtual, is_relay and scanner picks the name, and the agent text is the
// fallback. The image checks unknown before activation, so an unknown state shows the off image
// even for an activated agent. Example: activated, is_relay and scanner both set, not unknown,
// gives the relay name, the activated state and image 7.
StatusRow AgentRow(const StatusState& status, const ResourceModule& module) {
  const AgentFlags& flags = status.flags;
  StatusRow row;
  if (flags.combined_mode)
    row.name = ViewString(module, kStringAgent) + "/" + ViewString(module, kStringVirtualAppliance);
  else
    row.name = ViewString(module, flags.is_virtual ? kStringVirtualAppliance
                                  : flags.is_relay ? kStringRelay
                                  : status.scanner ? kStringScanner
                                                   : kStringAgent);
  row.state = ViewString(module, status.unknown ? kStringUnknown
                                 : flags.is_activated ? kStringActivated
                                                      : kStringNotActivated);
  row.image = status.unknown         ? kImageOff
              : !flags.is_activated  ? kImageNotAvailable
              : flags.is_virtual     ? kImageVirtual
              : flags.is_relay       ? kImageRelay
              : status.scanner       ? kImageScanner
                                     : kImageAgent;
  return row;
}

// A formatted state text, or the "on" text after a trace.
template <class... Args>
std::string FormattedState(const ResourceModule& module, const FeatureRecord& feature, std::uint32_t id,
                           const Args&... args) {
  if (auto text = module.FormatString(id, args...)) return std::move(*text);
  TRACE(kTraceError, kTraceTray, "Failed to format string(%u) for module [%s]", id, feature.name);
  return ViewString(module, kStringOn);
}

// The mode text of string 192 for a feature with rules, or nothing when the
// plain rule count (string 195) applies.
std::optional<std::uint32_t> RuleModeString(const FeatureRecord& feature) {
  // The tap bit is tested first, so it wins over the fw and ips cases. A mode of 0 then means the
  // plain count. For "fw" any other nonzero mode puts the "on" text into string 192. For "ips" the
  // detect bit picks detect over prevent. Every other feature with a nonzero mode also gets the
  // plain count. Example: "ips" whose mode has only the detect bit gives kStringDetect.
  if (feature.mode & kModeTap) return kStringTap;
  if (feature.mode == 0) return std::nullopt;
  if (feature.name == "fw") return kStringOn;
  if (feature.name == "ips") return (feature.mode & kModeDetect) ? kStringDetect : kStringPrevent;
  return std::nullopt;
}

// The order of checks decides the row. Driver offline beats everything, and an off feature shows
// "not capable" only with that flag. A positive rule count formats a count text and keeps image 0.
// A count of 0 reads as off even when on is set. So only a negative count reaches real time, the
// dependency cases and plain on. Example: on, rules -1 and real_time set give string 191 with
// image 0.
StatusRow FeatureRow(const FeatureRecord& feature, const ResourceModule& module) {
  StatusRow row{ViewString(module, ModuleNameString(feature.name)), {}, kImageOn};
  auto plain = [&](std::uint32_t id, int image) {
    row.state = ViewString(module, id);
    row.image = image;
  };
  const bool scanner = feature.name == "sap" || feature.name == "icap";
  if (feature.driver_offline) {
    plain(kStringDriverOffline, kImageDriverOffline);
  } else if (!feature.on && feature.not_capable) {
    plain(kStringNotCapable, kImageNotAvailable);
  } else if (!feature.on) {
    plain(kStringOff, kImageOff);
  } else if (feature.rules > 0) {
    if (auto mode = RuleModeString(feature))
      row.state = FormattedState(module, feature, kStringModeRules, ViewString(module, *mode), feature.rules);
    else
      row.state = FormattedState(module, feature, kStringOnRules, feature.rules);
  } else if (feature.rules == 0) {
    plain(kStringOff, kImageOff);
  } else if (feature.real_time) {
    plain(kStringOnRealTime, kImageOn);
  } else if (scanner && feature.dependency == kDependencyMissing) {
    row.state = FormattedState(module, feature, kStringDependencyMissing, ViewString(module, kStringOn));
    row.image = kImageDependent;
  } else if (scanner && feature.dependency == kDependencyVirtual) {
    row.state = FormattedState(module, feature, kStringDependencyVirtual, ViewString(module, kStringOn));
    row.image = kImageDependent;
  } else {
    plain(kStringOn, kImageOn);
  }
  return row;
}

}  // namespace

// Linear search of kModuleNames; a key with no entry, in any letter case other than the table's,
// yields kStringOtherModule.
std::uint32_t ModuleNameString(std::string_view name) {
  for (const auto& m : kModuleNames)
    if (m.key == name) return m.string;
  return kStringOtherModule;
}

StatusViewContent StatusRows(const StatusState& status, const ResourceModule& module) {
  StatusViewContent content;
  content.rows.push_back(AgentRow(status, module));
  for (const auto& feature : status.features) {
    if (feature.hidden) {
      TRACE(kTraceInfo, kTraceTray, "Module [%s] is not available now. Hide it from Notifier UI!", feature.name);
      continue;
    }
    StatusRow row = FeatureRow(feature, module);
    // Applied after FeatureRow, so it replaces whatever image the row's state chose while its
    // state text is kept.
    if (!status.flags.is_activated) row.image = kImageNotAvailable;
    content.rows.push_back(std::move(row));
  }
  // Any nonzero is_relay shows the relay panel.
  content.relay_panel_shown = status.flags.is_relay != 0;
  return content;
}

}  // namespace hya::notifier
