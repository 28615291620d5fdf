// The component view's rows: the components of the last status that the
// catalogue knows, one row per {catalogue row, platform, language} in the
// order they first arrive, each with the lowest version that arrived for it.
//
// Versions compare part by part at the dots, each part read as the decimal
// fraction "0.<part>" (its leading digits), so "5" ranks above "12" and "5"
// equals "50"; the first differing part decides, and two versions are equal
// when one runs out of parts first. Hence 1.12 ranks below 1.5, and of the
// two the component view keeps 1.12.
//
// Traces: "Add Compo:[name(class:type):version:platform]" for a first
// arrival, "Duplicate Compo:[name(class:type):kept<>arrived:platform:language]"
// for each later one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/notifier/channel/notification_records.hpp"
#include "apps/notifier/common/resources.hpp"

namespace hya::notifier {

struct ComponentRow {
  std::string name;
  std::string platform;
  std::string version;
  int group = 0;  // kComponentGroups number
  friend bool operator==(const ComponentRow&, const ComponentRow&) = default;
};

// Below zero when a ranks below b, zero when equal, above zero otherwise.
int CompareVersions(std::string_view a, std::string_view b);

// The platform column: 1 string 222, 0x1701 223, 0x101 224, 0x2401 225, other "".
std::string PlatformText(std::int64_t platform, const ResourceModule& module);

// components in arrival order.
std::vector<ComponentRow> ComponentRows(const std::vector<ComponentRecord>& components,
                                        const ResourceModule& module);

}  // namespace hya::notifier
