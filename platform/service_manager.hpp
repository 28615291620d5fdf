// The controller side of Windows services: query, start, control, create and
// delete a service by name. On Linux a service NAME is the systemd unit
// NAME.service; the systemd backend drives `systemctl` (found in PATH) and
// writes unit files, and an in-memory backend stands in for it in tests of
// the programs that control services.
//
// Failures are Windows codes: 1060 no such service, 1056 already running,
// 1062 not active, 1052 control not accepted, 1073 service exists, 123 a name
// that cannot be a unit's name, 87 a command word with a control character.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/service.hpp"
#include "platform/windows_code.hpp"

namespace hya::platform::service {

// KillMode=: Mixed ends the other processes of the service with the main one;
// Process lets them (programs the service started) outlive it.
enum class KillMode { Mixed, Process };

struct ServiceConfig {
  std::string name;          // the unit's name without ".service"
  std::string display_name;  // Description=
  std::string program;       // absolute path of the executable
  std::vector<std::string> args;
  bool auto_start = true;    // enabled (started at boot)
  std::string description;   // X-Description= (the long text; systemd shows only Description=)
  KillMode kill_mode = KillMode::Mixed;
  std::uint32_t stop_timeout_s = 0;  // TimeoutStopSec= when not 0
  // Alias= names (without ".service"): systemd links them to the unit at
  // `enable`, so the service answers under each of them too.
  std::vector<std::string> aliases;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The service's state; check point, wait hint, accepted controls and exit
  // code come from its last report. A last report of STOPPED is the state
  // even while the process is still ending.
  virtual WinResult<Status> Query(const std::string& name) = 0;
  virtual std::uint32_t Start(const std::string& name) = 0;
  // Sends control 1 (stop), 4 (interrogate) or a user control (128 and up) and
  // gives the status as it is after sending. Fails with 1062 while stopped,
  // and 1061 while starting or stopping, whatever the control.
  virtual WinResult<Status> Control(const std::string& name, std::uint32_t control) = 0;
  virtual std::uint32_t Create(const ServiceConfig& config) = 0;
  virtual std::uint32_t Delete(const std::string& name) = 0;
};

// The systemd backend. Unit files go to $HYA_SYSTEMD_UNIT_DIR, else /etc/systemd/system.
std::unique_ptr<ServiceManager> SystemdServiceManager();

// The unit file Create writes: Type=notify, ExecStart with every word quoted
// as systemd reads it (the words hold no control character: Create refuses
// those), the kill mode, the stop time-out and the aliases.
std::string UnitFileText(const ServiceConfig& config);

// True for a name systemd accepts as a unit's name (letters, digits, ":-_.\@").
bool IsValidServiceName(const std::string& name);

// Services kept in memory: Start makes a service RUNNING (accepting stop and
// shutdown), a stop makes it STOPPED; SetStatus lets a test play the service.
class MemoryServiceManager : public ServiceManager {
 public:
  WinResult<Status> Query(const std::string& name) override;
  std::uint32_t Start(const std::string& name) override;
  WinResult<Status> Control(const std::string& name, std::uint32_t control) override;
  std::uint32_t Create(const ServiceConfig& config) override;
  std::uint32_t Delete(const std::string& name) override;

  // Sets what the service reports (1060 when it does not exist).
  std::uint32_t SetStatus(const std::string& name, const Status& status);
  // Every Start and Control that reached a service, as "start NAME" / "control NAME CODE".
  std::vector<std::string> Calls() const;

 private:
  struct Entry {
    ServiceConfig config;
    Status status;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> services_;
  std::vector<std::string> calls_;
};

}  // namespace hya::platform::service
