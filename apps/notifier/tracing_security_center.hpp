// The Security Center reporter of this build: it records in the trace what it
// is asked to report (component 8), and reports to no Security Center.
#pragma once

#include "apps/notifier/security_center.hpp"

namespace hya::notifier {

class TracingSecurityCenter final : public SecurityCenterReporter {
 public:
  void ReportAtStart() override;
  void UpdateActionCenter(std::string_view status, bool force) override;
  void UnregisterAntiMalware() override;
};

}  // namespace hya::notifier
