/*
 * Holds the end signals and opens a descriptor for them from one shared list, so both calls name
 * the same two signals.
 */
#include "apps/notifier/common/signals.hpp"

#include <csignal>
#include <vector>

#include "apps/notifier/common/debug_trace.hpp"

namespace hya::notifier {

namespace {

const std::vector<int> kEndSignals{SIGTERM, SIGINT};

}  // namespace

void BlockEndSignals() { platform::HoldSignals(kEndSignals); }

platform::WinResult<platform::SignalFd> OpenEndSignals() {
  auto fd = platform::SignalFd::Open(kEndSignals);
  if (!fd) TRACE(kTraceError, kTraceTray, "Failed to open the end signals [%d]", fd.error());
  return fd;
}

}  // namespace hya::notifier
