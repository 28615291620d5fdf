// The system's store of trusted root certificates.
#pragma once

#include <string>

#include "async/error.hpp"

namespace hya::platform {

// The PEM text of the system's root certificates: the file named by
// SSL_CERT_FILE, else the first bundle found in the usual places; file not
// found (2) when the system has none.
Result<std::string> SystemRootPem();

}  // namespace hya::platform
