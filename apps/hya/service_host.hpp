// The service life cycle of the agent host: the control dispatcher, the
// service's main function with its stop and harden events, the status
// reports and the control handler.
//
// The host's Lua application is reached through the Script given only. The
// control handler runs on a thread of its own: what it reads of the service
// (hardened, the stop event) is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/hya_core.hpp"

class CServiceHost {
 public:
  // What the service runs: the host's Lua application.
  struct Script {
    std::function<int()> start;            // makes the interpreter, loads the application, runs init; 0: done
    std::function<int(const char*)> run;   // runs the application's method of that name; 0 without one
    std::function<bool()> started;         // the interpreter exists
    std::function<void(int)> dump;         // dumps the Lua state for a dump control (128, 129, 130)
  };

  CServiceHost(HyaCore::CDom* dom, Script script);

  // Runs the control dispatcher, which calls ServiceMainEntry; blocks until
  // the service has stopped. 0, or the Windows code of the failure
  // (kErrorFailedServiceControllerConnect: not started as a service).
  std::uint32_t Dispatch();
  void ServiceMainEntry(std::vector<std::string> args);
  void ServiceMain(const std::vector<std::string>& args);
  std::uint32_t ServiceCtrl(std::uint32_t control, std::uint32_t event_type);
  bool SetServiceStatus(std::uint32_t state, std::uint32_t exit_code, std::uint32_t check_point, std::uint32_t wait_hint);

 private:
  HyaCore::CDom* m_pDom;
  const Script m_script;
  // Written by the service thread, read by the control handler's thread.
  std::atomic<int> m_bHardened{0};
  std::atomic<std::int64_t> m_hHardenEvent{-1}, m_hStopEvent{-1};
};
