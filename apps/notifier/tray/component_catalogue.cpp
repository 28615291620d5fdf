/*
 * Maps a component, identified by its class and its type number, to a row of a fixed table. Each
 * row holds the class, the type, a string id and one of four group header string ids.
 * FindCatalogueRow returns the row's index, ComponentCatalogue gives the whole table for that
 * index, and ComponentGroupNumber turns a row's header string id into the number of the matching
 * entry in kComponentGroups.
 */
#include "apps/notifier/tray/component_catalogue.hpp"

namespace hya::notifier {

namespace {

// These are the group header string ids held in the last field of each row. They are the values
// ComponentGroupNumber looks up.
constexpr std::uint32_t kProtection = 319;
constexpr std::uint32_t kAppliance = 320;
constexpr std::uint32_t kRelay = 321;
constexpr std::uint32_t kOther = 322;

// A type alone is not unique. 0x4 and 0x41000000 each appear under two classes, so a lookup needs
// both fields.
constexpr CatalogueRow kCatalogue[] = {
    // Class 2: engines.
    {2, 0x4, 278, kProtection},
    {2, 0x20000100, 278, kProtection},
    {2, 0x20000, 278, kProtection},
    {2, 0x20000400, 278, kProtection},
    {2, 0x14000000, 271, kOther},
    {2, 0x22400000, 271, kOther},
    {2, 0x28080100, 271, kOther},
    {2, 0x20000000, 271, kOther},
    {2, 0x22000040, 279, kProtection},
    {2, 0x22000100, 279, kProtection},
    {2, 0x28800004, 280, kProtection},
    {2, 0x28800008, 280, kProtection},
    {2, 0x40000000, 281, kProtection},
    {2, 0x40200000, 281, kProtection},
    {2, 0x40000008, 282, kProtection},
    {2, 0x41000000, 282, kProtection},
    {2, 0x40000040, 283, kProtection},
    {2, 0x40000100, 283, kProtection},
    {2, 0x48000095, 283, kProtection},
    {2, 0x48000121, 283, kProtection},
    {2, 0x40010000, 284, kProtection},
    {2, 0x40020000, 284, kProtection},
    {2, 0x40040000, 285, kProtection},
    {2, 0x40080000, 285, kProtection},
    {2, 0x48000086, 286, kProtection},
    {2, 0x48000087, 286, kProtection},
    // Class 3: the agent's own modules.
    {3, 0x1e8, 261, kAppliance},
    {3, 0x4, 263, kProtection},
    {3, 0x20000001, 264, kProtection},
    {3, 0x20000400, 267, kProtection},
    {3, 0x20000040, 265, kProtection},
    {3, 0x20000020, 266, kProtection},
    {3, 0x48020000, 262, kProtection},
    {3, 0x48000100, 270, kOther},
    {3, 0x800, 287, kProtection},
    {3, 0x40000010, 288, kProtection},
    {3, 0x40800000, 289, kProtection},
    {3, 0x48040042, 291, kProtection},
    {3, 0x48040043, 292, kProtection},
    {3, 0x48040044, 293, kProtection},
    {3, 0x48040066, 294, kProtection},
    {3, 0x48040118, 350, kProtection},
    {3, 0x48040025, 339, kProtection},
    {3, 0x41000000, 340, kProtection},
    {3, 0x48040068, 341, kProtection},
    {3, 0x48040069, 342, kProtection},
    {3, 0x48040053, 343, kProtection},
    {3, 0x48040024, 344, kProtection},
    {3, 0x3cf, 345, kProtection},
    {3, 0x48040035, 346, kProtection},
    {3, 0x48040143, 347, kProtection},
    {3, 0x48040128, 348, kProtection},
    {3, 0x48040131, 349, kProtection},
    {3, 0x48040190, 354, kProtection},
    {3, 0x48040193, 355, kProtection},
    {3, 0x48040206, 356, kProtection},
    {3, 0x48040181, 359, kProtection},
    {3, 0x48040096, 357, kProtection},
    {3, 0x48040101, 358, kProtection},
    {3, 0x48000100, 290, kOther},  // shadowed by the row above
    // Class 9: patterns, two types each (the second of each pair one of a later series).
    {9, 0x384, 277, kProtection},
    {9, 0x385, 295, kProtection},
    {9, 0x39a, 295, kProtection},
    {9, 0x386, 296, kProtection},
    {9, 0x39b, 296, kProtection},
    {9, 0x387, 297, kProtection},
    {9, 0x39c, 297, kProtection},
    {9, 0x388, 298, kProtection},
    {9, 0x39d, 298, kProtection},
    {9, 0x389, 299, kProtection},
    {9, 0x39e, 299, kProtection},
    {9, 0x38a, 300, kProtection},
    {9, 0x39f, 300, kProtection},
    {9, 0x38b, 301, kProtection},
    {9, 0x3a0, 301, kProtection},
    {9, 0x38d, 302, kProtection},
    {9, 0x3a2, 302, kProtection},
    {9, 0x38f, 303, kProtection},
    {9, 0x3a4, 303, kProtection},
    {9, 0x390, 304, kProtection},
    {9, 0x3a5, 304, kProtection},
    {9, 0x391, 305, kProtection},
    {9, 0x3a6, 305, kProtection},
    {9, 0x394, 306, kProtection},
    {9, 0x3a9, 306, kProtection},
    {9, 0x395, 307, kProtection},
    {9, 0x3aa, 307, kProtection},
    {9, 0x397, 308, kProtection},
    {9, 0x3ac, 308, kProtection},
    {9, 0x398, 309, kProtection},
    {9, 0x3ad, 309, kProtection},
    {9, 0x399, 310, kProtection},
    {9, 0x3ae, 310, kProtection},
    {9, 0x3b7, 311, kProtection},
    {9, 0x3b8, 311, kProtection},
    {9, 0x3bd, 312, kProtection},
    {9, 0x3bf, 312, kProtection},
    {9, 0x3be, 313, kProtection},
    {9, 0x3c0, 313, kProtection},
    {9, 0x3c7, 314, kProtection},
    {9, 0x3c8, 314, kProtection},
    {9, 0x3d4, 315, kProtection},
    {9, 0x3d5, 315, kProtection},
    // Classes 13, 14, 15: rule and rating sets.
    {13, 0x515, 316, kProtection},
    {13, 0x516, 316, kProtection},
    {14, 0x579, 317, kProtection},
    {14, 0x57a, 317, kProtection},
    {15, 0x5dd, 318, kProtection},
    {15, 0x5de, 318, kProtection},
    // Class 22: the appliance and the relay.
    {22, 0x899, 273, kAppliance},
    {22, 0x89a, 274, kAppliance},
    {22, 0x8a3, 275, kAppliance},
    {22, 0x8a4, 276, kAppliance},
    {22, 0x8a5, 269, kRelay},
};
// Adding or removing a row without updating this count stops the build, so the table cannot change
// size by accident.
static_assert(std::size(kCatalogue) == 114);

}  // namespace

// The span views the static table directly, so indices from FindCatalogueRow stay valid for the
// whole run.
std::span<const CatalogueRow> ComponentCatalogue() { return kCatalogue; }

// Scans linearly and returns the first row where both fields match. For example, (2, 0x4) gives 0
// and (3, 0x4) gives 27. (3, 0x48000100) gives 33, so the later row with the same key is never
// returned. An unknown pair gives nullopt.
std::optional<std::size_t> FindCatalogueRow(std::int64_t component_class, std::int64_t type) {
  for (std::size_t i = 0; i < std::size(kCatalogue); ++i)
    if (kCatalogue[i].component_class == component_class && kCatalogue[i].type == type) return i;
  return std::nullopt;
}

// Returns the number of the first group whose header string id equals the argument. A header id
// matching no group gives 0, so 0 cannot be told apart from a group numbered 0.
int ComponentGroupNumber(std::uint32_t group_string) {
  for (const auto& group : kComponentGroups)
    if (group.header_string == group_string) return group.number;
  return 0;
}

}  // namespace hya::notifier
