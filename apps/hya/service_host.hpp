// The service life cycle of the agent host: the control dispatcher, the
// service's main function with its stop and harden events, the status
// reports and the control handler.
//
// The host's Lua application is reached through CServiceScript only. The
// control handler runs on a thread of its own: what it reads of the service
// (hardened, the stop event) is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/hya_core.hpp"

// What the service runs: the host's Lua application.
class CServiceScript {
 public:
  virtual ~CServiceScript() = default;
  // Creates the interpreter, loads the application and runs its init; 0 on success.
  virtual int StartLuaApp() = 0;
  // Runs the application's method name when it has one; its status, 0 without one.
  virtual int RunAppMethod(const char* name) = 0;
  // The interpreter exists (StartLuaApp has made it).
  virtual bool LuaStarted() const = 0;
  // Dumps the Lua state for a dump control (128, 129, 130).
  virtual void DumpLua(int kind) = 0;
};

class CServiceHost {
 public:
  CServiceHost(HyaCore::CDom* dom, CServiceScript& script);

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
  CServiceScript& m_script;
  // Written by the service thread, read by the control handler's thread.
  std::atomic<int> m_bHardened{0};
  std::atomic<std::int64_t> m_hHardenEvent{-1}, m_hStopEvent{-1};
};
