/*
 * Loads one resource string for the views; a missing one is traced at warning level with its id
 * and returned as an empty string.
 */
#include "apps/notifier/tray/view_text.hpp"

#include "apps/notifier/common/debug_trace.hpp"

namespace hya::notifier {

std::string ViewString(const ResourceModule& module, std::uint32_t id) {
  auto text = module.String(id);
  if (text) return std::move(*text);
  TRACE(kTraceWarning, kTraceTray, "Failed to load string(%u)", id);
  return {};
}

}  // namespace hya::notifier
