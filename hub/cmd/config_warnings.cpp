#include "cmd/config_warnings.hpp"

#include "cmd/hub_config.hpp"
#include "encoding/config/load_file.hpp"

namespace hya::cmd {

std::vector<std::string> UnknownMemberWarnings(const admin::Heirloom& h) {
  // One file that holds both: a member either of them takes is known.
  if (h.ConfigOps.Secfile.empty()) return config::UnknownMembers<admin::Config, Config>(h.OpsName, h.OpsText);
  auto lines = config::UnknownMembers<admin::Config>(h.OpsName, h.OpsText);
  if (h.SecName != admin::kBuiltinSecfile)
    for (auto& line : config::UnknownMembers<Config>(h.SecName, h.ConfigSec)) lines.push_back(std::move(line));
  return lines;
}

}  // namespace hya::cmd
