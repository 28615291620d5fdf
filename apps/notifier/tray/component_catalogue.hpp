// The component catalogue: the agent components the component view knows,
// each a {class, type} with the string of its name and of its group's
// header. A component is shown only when a row matches it; the first
// matching row counts (3/0x48000100 is listed twice, the second never
// matches). 114 rows.
//
// The view's five groups are numbered 1 to 5; a row's group number is its
// group string minus 318 for the strings 319 to 322. The fifth group (326)
// has no rows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace hya::notifier {

struct CatalogueRow {
  std::int64_t component_class;
  std::int64_t type;
  std::uint32_t name_string;
  std::uint32_t group_string;
};

struct ComponentGroup {
  int number;
  std::uint32_t header_string;
};
inline constexpr std::array<ComponentGroup, 5> kComponentGroups = {
    {{1, 319}, {2, 320}, {3, 321}, {4, 322}, {5, 326}}};

std::span<const CatalogueRow> ComponentCatalogue();

// The index of the first row of class and type, or nothing.
std::optional<std::size_t> FindCatalogueRow(std::int64_t component_class, std::int64_t type);

// The group number of a group header string (1 to 5; 0 for none of them).
int ComponentGroupNumber(std::uint32_t group_string);

}  // namespace hya::notifier
