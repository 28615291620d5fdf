// What the service reports to the Security Center: the products' states at
// start, each agent status, and the unregistration of the anti-virus and
// anti-spyware products when the service ends (the firewall stays).
#pragma once

#include <string_view>

#include "apps/notifier/common/json.hpp"

namespace hya::notifier {

class SecurityCenterReporter {
 public:
  virtual ~SecurityCenterReporter() = default;
  // The start-up report: products whose marker keys exist are reported off.
  virtual void ReportAtStart() = 0;
  // UpdateActionCenter: an agent status text (empty: none), its JSON as the
  // caller parsed it (null when it is not JSON), and whether the anti-virus
  // state is to be forced off.
  virtual void UpdateActionCenter(std::string_view status, const cJSON* message, bool force) = 0;
  // UnregisterProductForAll of the anti-virus, then of the anti-spyware product.
  virtual void UnregisterAntiMalware() = 0;
};

}  // namespace hya::notifier
