#include "net/dial/metrics.hpp"

namespace hya::dial {

Meters MeterTable::For(const std::string& alias) {
  std::lock_guard lock(mu_);
  if (auto it = byAlias_.find(alias); it != byAlias_.end()) return it->second;
  metric::Tags tags = {"alias", alias};
  auto& r = *registry_;
  auto err = [&](std::string_view name) { return r.NewError(name, "", tags).second; };
  Meters m{r.NewRate("dial.retry", tags), r.NewRate("dial.cancelled", tags), r.NewRate("dial.connected", tags),
           r.NewRate("dial.wasted", tags), err("dial.tls"), err("dial.tcp"), err("dial.dns"), err("dial.mqtt"),
           err("dial.proxy"), err("dial.sock4"), err("dial.sock5"), err("dial.gaveup")};
  byAlias_.emplace(alias, m);
  return m;
}

}  // namespace hya::dial
