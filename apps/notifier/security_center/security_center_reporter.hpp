// The service's Security Center reporter on the status file: the anti-virus,
// anti-spyware and firewall products (CWindowsSecurityCenter each), the
// forced-off counter, and the markers of what has been reported.
//
// UpdateActionCenter: a forced call counts one more (the fourth in a row
// reports the anti-virus and anti-spyware products off and up to date and
// starts the count again), a normal call restarts the count. Then, for a text
// with an agent status, the "am" feature makes the anti-malware marker (once a
// run) and reports both anti-malware products on when the feature is on
// ("isRealTime" or "isConfigured"), off otherwise, up to date either way; the
// "fw" feature makes the firewall marker (once a run) and reports the firewall
// on when it is on with one rule or more. Other features report nothing.
//
// All three operations serialise on one mutex, so the service thread's
// start-up report and the agent thread's reports never interleave.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "apps/notifier/security_center/security_center.hpp"
#include "apps/notifier/security_center/security_center_file.hpp"
#include "apps/notifier/security_center/windows_security_center.hpp"

namespace hya::notifier {

class ResourceModule;

struct ActionCenterSettings {
  std::string folder;  // of the status file
  ProductIdentity identity;
  std::chrono::milliseconds lock_wait = kSecurityCenterLockWait;
};

// The program's: SecurityCenterFolder(), the agent host "hya" beside this
// program, and string 203 of the module (or the product's own name) followed
// by " 20".
ActionCenterSettings ProgramActionCenterSettings(const ResourceModule* module);

class ActionCenterReporter final : public SecurityCenterReporter {
 public:
  explicit ActionCenterReporter(ActionCenterSettings settings);

  void ReportAtStart() override;
  void UpdateActionCenter(std::string_view status, const cJSON* message, bool force) override;
  void UnregisterAntiMalware() override;

 private:
  void ReportAntiMalware(bool on);
  void ReportFirewall(bool on);

  SecurityCenterFile center_;
  std::mutex mutex_;
  CWindowsSecurityCenter antiVirus_;
  CWindowsSecurityCenter antiSpyware_;
  CWindowsSecurityCenter firewall_;
  int forcedOffCount_ = 0;
  bool antiMalwareMarked_ = false;
  bool firewallMarked_ = false;
};

}  // namespace hya::notifier
