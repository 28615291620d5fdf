// The dialer's meters, one set per alias, each tagged "alias" = the alias:
// created on first use and kept as long as the table.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "metric/metric.hpp"

namespace hya::dial {

struct Meters {
  metric::Rate retry, cancelled, connected, wasted;
  // Error counters ("dial.tls/error", ...).
  metric::Rate tls, tcp, dns, mqtt, proxy, sock4, sock5, gaveup;
};

class MeterTable {
 public:
  explicit MeterTable(metric::Registry& r) : registry_(&r) {}
  Meters For(const std::string& alias);

 private:
  metric::Registry* registry_;
  std::mutex mu_;
  std::map<std::string, Meters, std::less<>> byAlias_;
};

}  // namespace hya::dial
