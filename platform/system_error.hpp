// Errors of the platform layer. Every function of the layer that returns a
// Result fails with an Error made here: Code() gives the Windows code (see
// windows_code.hpp), the text names the operation and the system's own message.
#pragma once

#include <cstdint>
#include <string_view>

#include "async/error.hpp"
#include "platform/windows_code.hpp"

namespace hya::platform {

// The error of a failed system call: Error::System(WindowsCode(err), "<what>: <strerror(err)>").
Error SystemError(std::string_view what, int err);

}  // namespace hya::platform
