/*
 * Builds the platform layer's Error from an errno value and the failed operation.
 */
#include "platform/system_error.hpp"

#include <cerrno>
#include <cstring>

namespace hya::platform {

Error SystemError(std::string_view what, int err) {
  return Error::System(WindowsCode(err), fmt::format("{}: {}", what, std::strerror(err)));
}

}  // namespace hya::platform
