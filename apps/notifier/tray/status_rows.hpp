// The status view's rows, from the status state: the agent row first, then
// one row per feature record in order (hidden ones left out, with the trace
// "Module [<name>] is not available now. Hide it from Notifier UI!"), and
// whether the relay panel shows (for a relay).
//
// Images of the status view's image list: 0 on, 1 on through a dependency,
// 2 driver offline, 3 off or unknown, 4 not available (and every feature row
// while the agent is not activated), 5 agent, 6 virtual appliance, 7 relay,
// 8 scanner.
//
// A state string that cannot be formatted with its arguments is traced
// ("Failed to format string(<id>) for module [<name>]") and the row shows
// string 190, the plain "on" text, instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/notifier/common/resources.hpp"
#include "apps/notifier/tray/view.hpp"

namespace hya::notifier {

struct StatusRow {
  std::string name;
  std::string state;
  int image = 0;
  friend bool operator==(const StatusRow&, const StatusRow&) = default;
};

struct StatusViewContent {
  std::vector<StatusRow> rows;
  bool relay_panel_shown = false;
};

// The string naming a module key: "am" 176, "wrs" 177, "fw" 178, "ips" 179,
// "im" 180, "li" 181, "sap" 327, "icap" 352, "ac" 353, "sensor" 360, other 189.
std::uint32_t ModuleNameString(std::string_view name);

StatusViewContent StatusRows(const StatusState& status, const ResourceModule& module);

}  // namespace hya::notifier
