// Installing, deleting, starting and stopping the notifier's own service
// ("-install" is ServiceInstall then StartServiceW, "-delete" StopService then
// ServiceDelete), through the service layer and on an injectable clock.
//
// The service is "hy_svc_notifier": `"<this program>" -service`, started at
// boot, named by the language module's strings 211 (display name) and 212
// (description), answering to the watchdog's name "hy_notifier" too (an
// alias), and leaving the tray programs it started running when it ends.
//
// Every operation returns 0 or the Windows code of the step that failed, with
// a trace (component kTraceService) of that step. The service layer has no
// handle to open: a query that finds no service is the failure to open it.
#pragma once

#include <cstdint>
#include <string>

#include "apps/notifier/common/clock.hpp"
#include "apps/notifier/common/resources.hpp"
#include "apps/notifier/common/stop.hpp"
#include "platform/service.hpp"
#include "platform/service_manager.hpp"

namespace hya::notifier {

inline constexpr std::string_view kWatchdogServiceName = "hy_notifier";
// How long StopService waits for STOPPED after the stop control.
inline constexpr std::uint64_t kStopWaitMs = 60000;

// The settings of the notifier's service for this program file; module gives
// the display name and the description (none without it).
platform::service::ServiceConfig NotifierServiceConfig(const std::string& program_path,
                                                       const ResourceModule* module);

class ServiceControl {
 public:
  // The clock paces the waits; they end by their own limits only.
  ServiceControl(platform::service::ServiceManager& manager, Clock& clock);

  // Creates the service for the running program (1073 when it exists).
  std::uint32_t ServiceInstall(const ResourceModule* module);
  std::uint32_t ServiceDelete();
  // Starts the service unless it runs (then 0), and waits while it is
  // START_PENDING; not reaching RUNNING is traced, not failed.
  std::uint32_t StartServiceW();
  // Stops the service unless it is stopped (then 0), and waits up to
  // kStopWaitMs for STOPPED; not reaching it is traced, not failed.
  std::uint32_t StopService();
  // Queries status until its state is no longer pending: gives up, with a
  // trace, when the check point has not moved for longer than the wait hint.
  // Sleeps a tenth of the wait hint between queries, 1000 to 10000 ms.
  std::uint32_t WaitUntilServiceStatus(platform::service::State pending, platform::service::Status& status);

 private:
  // The first query of an operation: 1060 is the service that cannot be opened.
  platform::WinResult<platform::service::Status> QueryCurrentStatus();

  platform::service::ServiceManager& manager_;
  Clock& clock_;
  StopFlag never_set_;  // what the clock's sleeps take: nothing cuts them short
  std::string name_;
};

}  // namespace hya::notifier
