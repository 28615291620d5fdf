// What a watchdog asks of the service manager, one bounded `systemctl` call
// each (found in PATH). The bound is $HYA_SERVICE_CALL_TIMEOUT_MS, else 10000
// ms; a call still running then is killed and reaped, and gives 1053.
//
// - OpenServiceManager: `systemctl show -p Version`; 0 when it answers.
// - QueryServiceState: `systemctl show -p LoadState,ActiveState NAME.service`:
//   1060 when the unit is not found (the service cannot be opened); else the
//   state: inactive, failed -> STOPPED (1); activating -> START_PENDING (2);
//   deactivating -> STOP_PENDING (3); active, reloading -> RUNNING (4); any
//   other text 13.
// - StartServiceNoWait: `systemctl start --no-block NAME.service`.
// A call that exits non-zero gives 1722; one that cannot start, its code (2: no systemctl).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/service.hpp"
#include "platform/windows_code.hpp"

namespace hya::platform::service {

std::chrono::milliseconds ServiceCallBound();

std::uint32_t OpenServiceManager();
WinResult<State> QueryServiceState(const std::string& name);
std::uint32_t StartServiceNoWait(const std::string& name);

// The state of systemd's LoadState and ActiveState texts, as QueryServiceState gives it.
WinResult<State> StateOfUnit(std::string_view load_state, std::string_view active_state);

}  // namespace hya::platform::service
