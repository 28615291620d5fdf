// The texts the list views and toasts take from the resource module: a
// missing string is traced and shows as an empty text, as a window shows a
// string it could not load.
#pragma once

#include <cstdint>
#include <string>

#include "apps/notifier/common/resources.hpp"

namespace hya::notifier {

// String id of module, or "" after the trace "Failed to load string(<id>)".
std::string ViewString(const ResourceModule& module, std::uint32_t id);

}  // namespace hya::notifier
