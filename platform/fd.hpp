// Blocking writes to a descriptor.
#pragma once

#include <string_view>

#include "async/error.hpp"

namespace hya::platform {

// Writes all of data, going on after interruptions; the first failure is returned.
Error WriteAll(int fd, std::string_view data);

}  // namespace hya::platform
