/*
 * Reads the trusted root certificate bundle as one PEM text, either from SSL_CERT_FILE or from a
 * fixed list of common distribution paths.
 */
#include "platform/trust_store.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/system_error.hpp"

namespace hya::platform {

Result<std::string> SystemRootPem() {
  std::vector<std::string> candidates;
  // An empty SSL_CERT_FILE counts as unset, while a non-empty one is the only file tried.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    candidates.emplace_back(file);
  } else {
    candidates = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                  "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem",
                  "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"};
  }
  for (const auto& path : candidates) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    // The first file that opens is returned whole, and its contents are not checked.
    return text.str();
  }
  return std::unexpected(Error::System(kErrorFileNotFound, "system root certificates: none found"));
}

}  // namespace hya::platform
