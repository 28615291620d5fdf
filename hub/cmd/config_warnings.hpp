// The warnings about the operations file and the hub configuration that the
// commands log and then go on: one line for each member no field takes.
#pragma once

#include <string>
#include <vector>

#include "admin/admin.hpp"

namespace hya::cmd {

std::vector<std::string> UnknownMemberWarnings(const admin::Heirloom& h);

}  // namespace hya::cmd
