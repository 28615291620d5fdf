// Extra trusted roots from the operations settings.
#pragma once

#include "admin/admin.hpp"

namespace hya::cmd {

// Adds the PEM of RootCA (which must hold a certificate when set), then the
// certificates of each readable RootCAFiles entry, to the heirloom's roots.
Error NetSetup(admin::Heirloom& h);

}  // namespace hya::cmd
