/*
 * Adds the operations settings' trusted roots to the heirloom's pool, creating the pool if absent:
 * the inline RootCA first, then each RootCAFiles entry.
 */
#include "cmd/netsetup.hpp"

#include "encoding/config/locate.hpp"
#include "service/service.hpp"

namespace hya::cmd {

Error NetSetup(admin::Heirloom& h) {
  if (!h.RootCAs) h.RootCAs = std::make_shared<config::CertificatePool>();
  const auto& ops = h.ConfigOps;
  // Only a non-empty RootCA that holds no certificate fails, and the error names where that value
  // sits in the operations text.
  if (h.RootCAs->AddPem(ops.RootCA) == 0 && !ops.RootCA.empty()) {
    const std::string where = config::Where(h.OpsName, h.OpsText, config::ValueOffset(h.OpsText, {"RootCA"}));
    return Error::New(where + ": no PEM certificates found in 'RootCA' field");
  }
  for (const auto& path : ops.RootCAFiles) {
    auto pem = admin::ReadFile(path);
    if (pem) h.RootCAs->AddPem(*pem);  // unreadable or empty files are skipped, with a word
    else service::Log("boot: RootCAFiles: {}", pem.error());
  }
  return {};
}

}  // namespace hya::cmd
