/*
 * Answers a watchdog's questions about a unit through systemctl. Call puts "systemctl" in front of
 * the arguments and runs them under the bound that ServiceCallBound reads from the environment on
 * each call. It turns a timeout or a non-zero exit into a code, and otherwise returns standard
 * output. QueryServiceState picks the LoadState and ActiveState lines out of that output and maps
 * them onto a service state with StateOfUnit.
 */
#include "platform/service_control.hpp"

#include <charconv>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/run_command.hpp"
#include "platform/service_manager.hpp"

namespace hya::platform::service {

namespace {

constexpr std::chrono::milliseconds kDefaultBound{10000};

// Standard error is not read; standard output comes back only after exit status 0.
WinResult<std::string> Call(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  auto r = RunCommand(args, ServiceCallBound());
  if (!r) return std::unexpected(r.error());
  if (r->timed_out) return std::unexpected(kErrorServiceRequestTimeout);
  if (r->exit_code != 0) return std::unexpected(kRpcServerUnavailable);
  return std::move(r->out);
}

}  // namespace

std::chrono::milliseconds ServiceCallBound() {
  const char* env = std::getenv("HYA_SERVICE_CALL_TIMEOUT_MS");
  std::string_view text = env ? env : "";
  unsigned long ms = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // Any text other than a whole positive decimal number keeps the 10000 ms default: "2500" gives
  // 2500 ms, while "", "0", "25x" or "-5" give the default.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || ms == 0) return kDefaultBound;
  return std::chrono::milliseconds(ms);
}

std::uint32_t OpenServiceManager() {
  auto r = Call({"show", "-p", "Version"});
  return r ? kErrorSuccess : r.error();
}

WinResult<State> StateOfUnit(std::string_view load, std::string_view active) {
  // not-found is checked before the active state, so a missing unit is an error rather than a
  // stopped service, whatever its active state says.
  if (load == "not-found") return std::unexpected(kErrorServiceDoesNotExist);
  if (active == "inactive" || active == "failed") return State::Stopped;
  if (active == "activating") return State::StartPending;
  if (active == "deactivating") return State::StopPending;
  if (active == "active" || active == "reloading") return State::Running;
  return std::unexpected(kErrorInvalidData);
}

WinResult<State> QueryServiceState(const std::string& name) {
  if (!IsValidServiceName(name)) return std::unexpected(kErrorInvalidName);
  auto out = Call({"show", "-p", "LoadState,ActiveState", name + ".service"});
  if (!out) return std::unexpected(out.error());
  std::string load, active;
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);) {
    // The prefixes are 10 and 12 characters long. A property line missing from the output leaves
    // its text empty, which StateOfUnit turns into invalid data unless the load state is
    // not-found.
    if (line.rfind("LoadState=", 0) == 0) load = line.substr(10);
    if (line.rfind("ActiveState=", 0) == 0) active = line.substr(12);
  }
  return StateOfUnit(load, active);
}

std::uint32_t StartServiceNoWait(const std::string& name) {
  if (!IsValidServiceName(name)) return kErrorInvalidName;
  // With --no-block the call returns once the start is queued, not when the unit is running.
  auto r = Call({"start", "--no-block", name + ".service"});
  return r ? kErrorSuccess : r.error();
}

}  // namespace hya::platform::service
