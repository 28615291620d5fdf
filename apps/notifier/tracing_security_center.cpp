/*
 * Each of the three reporter calls writes one fine-level line under the Security Center trace
 * category and does nothing else, so the trace is the only record of what would have been
 * reported.
 */
#include "apps/notifier/tracing_security_center.hpp"

#include "apps/notifier/debug_trace.hpp"

namespace hya::notifier {

void TracingSecurityCenter::ReportAtStart() { TRACE(kTraceFine, kTraceSecurityCenter, "Security Center start-up report"); }

void TracingSecurityCenter::UpdateActionCenter(std::string_view status, bool force) {
  TRACE(kTraceFine, kTraceSecurityCenter, "Security Center update: %d bytes, force %d", status.size(), force);
}

void TracingSecurityCenter::UnregisterAntiMalware() {
  TRACE(kTraceFine, kTraceSecurityCenter, "Security Center: unregister the anti-virus and anti-spyware products");
}

}  // namespace hya::notifier
