/*
 * Builds the notifier's service configuration and drives install, delete, start and stop through
 * the ServiceManager. StartServiceW and StopService both begin with QueryCurrentStatus, wait out a
 * pending state with WaitUntilServiceStatus, issue the start or stop, and then poll again. Every
 * pause goes through the injected Clock with never_set_, so the waits end only by their own
 * limits. Manager errors are returned unchanged.
 */
#include "apps/notifier/service/service_control.hpp"

#include <algorithm>

#include "apps/notifier/common/debug_trace.hpp"
#include "apps/notifier/service/service_main.hpp"
#include "platform/spawn.hpp"

namespace hya::notifier {

namespace {

namespace svc = platform::service;

// These IDs look up strings in the resource module.
constexpr std::uint32_t kDisplayNameString = 211;
constexpr std::uint32_t kDescriptionString = 212;
constexpr std::uint32_t kStopTimeoutS = 30;
// The shortest sleep between queries: a service that gives no wait hint is
// not asked again and again without a pause.
constexpr std::uint32_t kMinPollMs = 1000;
// Caps the sleep in WaitUntilServiceStatus: a 300000 ms wait hint gives 30000, which is cut to
// 10000.
constexpr std::uint32_t kMaxPollMs = 10000;

}  // namespace

// A string missing from the module becomes empty.
svc::ServiceConfig NotifierServiceConfig(const std::string& program_path, const ResourceModule* module) {
  svc::ServiceConfig config;
  config.name = std::string(kServiceName);
  config.program = program_path;
  // This argument makes the program run ServiceMain.
  config.args = {"-service"};
  config.auto_start = true;
  if (module) {
    config.display_name = module->String(kDisplayNameString).value_or("");
    config.description = module->String(kDescriptionString).value_or("");
  }
  config.kill_mode = svc::KillMode::Process;
  config.stop_timeout_s = kStopTimeoutS;
  config.aliases = {std::string(kWatchdogServiceName)};
  return config;
}

ServiceControl::ServiceControl(svc::ServiceManager& manager, Clock& clock)
    : manager_(manager), clock_(clock), name_(kServiceName) {}

std::uint32_t ServiceControl::ServiceInstall(const ResourceModule* module) {
  // When the program's own path is unknown, its error code is returned and nothing is created.
  auto program = platform::ExecutablePath();
  if (!program) {
    TRACE(kTraceError, kTraceService, "Failed to get current bin path: %d", program.error().Code());
    return program.error().Code();
  }
  if (std::uint32_t rc = manager_.Create(NotifierServiceConfig(*program, module))) {
    TRACE(kTraceError, kTraceService, "Failed to CreateService(%s) (%d)", name_, rc);
    return rc;
  }
  TRACE(kTraceInfo, kTraceService, "Service(%s) installed successfully", name_);
  return 0;
}

std::uint32_t ServiceControl::ServiceDelete() {
  std::uint32_t rc = manager_.Delete(name_);
  // A missing service is traced as a failed open, matching QueryCurrentStatus. Every code is
  // returned as it came.
  if (rc == platform::kErrorServiceDoesNotExist) {
    TRACE(kTraceError, kTraceService, "OpenService(%s) failed (%d)", name_, rc);
  } else if (rc != 0) {
    TRACE(kTraceError, kTraceService, "DeleteService(%s) failed (%d)", name_, rc);
  } else {
    TRACE(kTraceInfo, kTraceService, "Service(%s) deleted successfully", name_);
  }
  return rc;
}

platform::WinResult<svc::Status> ServiceControl::QueryCurrentStatus() {
  auto status = manager_.Query(name_);
  if (!status && status.error() == platform::kErrorServiceDoesNotExist) {
    TRACE(kTraceError, kTraceService, "OpenService(%s) failed (%d)", name_, status.error());
  } else if (!status) {
    TRACE(kTraceError, kTraceService,
          "Failed to QueryServiceStatusEx(SC_STATUS_PROCESS_INFO) during checking current status (%d)", status.error());
  }
  return status;
}

std::uint32_t ServiceControl::StartServiceW() {
  auto status = QueryCurrentStatus();
  if (!status) return status.error();
  // Any state other than Stopped or StopPending, such as StartPending, counts as running and
  // returns 0.
  if (status->state != svc::State::Stopped && status->state != svc::State::StopPending) {
    TRACE(kTraceWarning, kTraceService, "Cannot start the service because it is already running");
    return 0;
  }
  // A stop under way is waited out first. For Stopped the wait returns at once, because the state
  // is not the pending one.
  if (std::uint32_t rc = WaitUntilServiceStatus(svc::State::StopPending, *status)) return rc;
  if (std::uint32_t rc = manager_.Start(name_)) {
    TRACE(kTraceError, kTraceService, "Failed to StartService()(%d)", rc);
    return rc;
  }
  TRACE(kTraceDetail, kTraceService, "Service is starting ...");
  // Queried again because the status from before Start is stale.
  status = QueryCurrentStatus();
  if (!status) return status.error();
  // status is updated in place, so the check below sees the state the wait ended on.
  if (std::uint32_t rc = WaitUntilServiceStatus(svc::State::StartPending, *status)) return rc;
  if (status->state == svc::State::Running) {
    TRACE(kTraceInfo, kTraceService, "Service started successfully.");
  } else {
    TRACE(kTraceWarning, kTraceService,
          "Service not started. Current State: [%d], Exit Code: [%d], Check Point: [%d], Wait Hint: [%d]",
          status->state, status->exit_code, status->check_point, status->wait_hint);
  }
  return 0;
}

std::uint32_t ServiceControl::StopService() {
  auto status = QueryCurrentStatus();
  if (!status) return status.error();
  if (status->state != svc::State::Stopped) {
    // A stop that has not yet finished is waited out before the state is checked.
    if (std::uint32_t rc = WaitUntilServiceStatus(svc::State::StopPending, *status)) return rc;
  }
  // Also when a stop that was under way has ended meanwhile: there is nothing to stop.
  if (status->state == svc::State::Stopped) {
    TRACE(kTraceInfo, kTraceService, "Service is already stopped!");
    return 0;
  }
  // Control returns the status that follows the stop control.
  auto stopping = manager_.Control(name_, svc::kControlStop);
  if (!stopping) {
    TRACE(kTraceError, kTraceService, "Failed to ControlService(SERVICE_CONTROL_STOP)(Error=%d)", stopping.error());
    return stopping.error();
  }
  // kStopWaitMs is counted from sending the stop, not from the first query.
  std::uint64_t sent_ms = clock_.NowMs();
  svc::Status current = *stopping;
  while (current.state != svc::State::Stopped) {
    // A wait hint of 0 sleeps 1000 ms; a hint of 5000 sleeps 5000 ms.
    clock_.Sleep(std::max(current.wait_hint, kMinPollMs), never_set_);
    auto next = manager_.Query(name_);
    if (!next) {
      TRACE(kTraceError, kTraceService,
            "Failed to QueryServiceStatusEx(SC_STATUS_PROCESS_INFO) during checking SERVICE_STOPPED [Error=%d]",
            next.error());
      return next.error();
    }
    current = *next;
    // Still not stopped after 60000 ms ends the loop with a trace, and 0 is returned.
    if (current.state != svc::State::Stopped && clock_.NowMs() - sent_ms >= kStopWaitMs) {
      TRACE(kTraceWarning, kTraceService,
            "Service still not SERVICE_STOPPED, it's kinda too long. Something may go wrong.");
      break;
    }
  }
  return 0;
}

std::uint32_t ServiceControl::WaitUntilServiceStatus(svc::State pending, svc::Status& status) {
  std::uint64_t since_ms = clock_.NowMs();
  // Progress is a rising check point: each rise restarts the wait-hint timer, so a slow service
  // that keeps advancing is waited for indefinitely.
  std::uint32_t check_point = status.check_point;
  while (status.state == pending) {
    auto next = manager_.Query(name_);
    if (!next) {
      TRACE(kTraceError, kTraceService,
            "Failed to QueryServiceStatusEx(SC_STATUS_PROCESS_INFO) during checking State %d (START_PENDING=2, "
            "STOP_PENDING=3) [Error=%d]",
            pending, next.error());
      return next.error();
    }
    status = *next;
    if (status.state != pending) break;
    if (status.check_point > check_point) {
      check_point = status.check_point;
      since_ms = clock_.NowMs();
    } else if (clock_.NowMs() - since_ms > status.wait_hint) {
      TRACE(kTraceWarning, kTraceService,
            "Service still in %d (START_PENDING=2, STOP_PENDING=3), it's kinda too long. Something may go wrong.",
            pending);
      break;
    }
    // A 30000 hint sleeps 3000 ms, a 5000 hint is raised to 1000 ms, and a 200000 hint is cut to
    // 10000 ms.
    clock_.Sleep(std::clamp(status.wait_hint / 10, kMinPollMs, kMaxPollMs), never_set_);
  }
  // Giving up also returns 0; only a failed query is an error.
  return 0;
}

}  // namespace hya::notifier
