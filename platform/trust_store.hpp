// The system's store of trusted root certificates.
#pragma once

#include <optional>
#include <string>

namespace hya::platform {

// The PEM text of the system's root certificates: the file named by
// SSL_CERT_FILE, else the first bundle found in the usual places; nullopt when
// the system has none.
std::optional<std::string> SystemRootPem();

}  // namespace hya::platform
