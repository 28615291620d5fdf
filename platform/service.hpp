// The service side of a Windows service, met by a program that runs in the
// foreground under systemd:
//
// - RunDispatcher stands in for the control dispatcher. It works only when the
//   service manager started us (INVOCATION_ID was set); otherwise it returns
//   1063 at once and the program runs interactively.
// - Controls arrive as signals: SIGTERM is stop (1), or shutdown (5) while the
//   system is stopping; SIGINT is shutdown; SIGRTMIN+k is the user control
//   128+k; SIGRTMAX carries any code as its sigqueue value (without one it is
//   interrogate, 4). The handler runs on the dispatcher's thread.
// - SetStatus reports with the notify protocol: one datagram to NOTIFY_SOCKET.
//
// CaptureServiceEnvironment must run in main before any thread exists: it
// takes INVOCATION_ID and NOTIFY_SOCKET out of the environment, so that no
// child process the service starts believes it is the service.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows_code.hpp"

namespace hya::platform::service {

// Windows service states (SERVICE_STOPPED ...).
enum class State : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// Control codes and the accepted-controls bits.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlDeviceEvent = 11;
inline constexpr std::uint32_t kControlHardwareProfileChange = 12;
inline constexpr std::uint32_t kControlPowerEvent = 13;
inline constexpr std::uint32_t kControlUserFirst = 128;
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;

struct Status {
  State state = State::Stopped;
  std::uint32_t accepted = 0;  // kAccept* bits
  std::uint32_t exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;  // milliseconds
  friend bool operator==(const Status&, const Status&) = default;
};

// "START_PENDING", "RUNNING", ... ("" for a value that is no state).
std::string_view StateName(State state);
// The state a name gives (case as written by StateName), or nothing.
std::optional<State> StateFromName(std::string_view name);
// "stop,shutdown", "shutdown", "stop" or "none".
std::string AcceptsText(std::uint32_t accepted);
std::uint32_t AcceptsFromText(std::string_view text);

// The notify datagram of one report:
// "STATUS=<STATE> accepts=<...> exit=<n> checkpoint=<n> waithint=<ms>\n", then
// "READY=1\n" for RUNNING, "STOPPING=1\nEXTEND_TIMEOUT_USEC=<wait hint in us>\n"
// for STOP_PENDING, "EXIT_STATUS=<n>\n" for STOPPED.
std::string StatusDatagram(const Status& status);
// The fields of the STATUS= text that StatusDatagram wrote (the text after
// "STATUS="); nothing when it is not ours.
std::optional<Status> ParseStatusText(std::string_view text);

// Takes INVOCATION_ID and NOTIFY_SOCKET out of the environment and keeps them
// for RunDispatcher and SetStatus (a later call replaces what an earlier one
// kept). Call in main, before any thread; RunDispatcher calls it when main did not.
// When the service manager started us it also takes the control signals at
// once: a SIGTERM before RunDispatcher runs waits for it (and, as every stop,
// for the first report that accepts it) instead of ending the process.
void CaptureServiceEnvironment();

// The service entry: args[0] is the service name (the systemd unit's name
// without ".service", else the program's name).
using ServiceMain = std::function<void(std::vector<std::string> args)>;
// A control handler: (control, event type) -> 0, or 120 for a control it does
// not handle. Runs on the dispatcher's thread.
using ControlHandler = std::function<std::uint32_t(std::uint32_t control, std::uint32_t event_type)>;

// Runs entry on a new thread and delivers controls to the handler it registers,
// on the calling thread, until entry returns. Returns 0 then, 1063 when the
// service manager did not start us, or the code of a failed set-up.
std::uint32_t RunDispatcher(ServiceMain entry);

// Registers the control handler of the running service (from inside entry).
// Controls that came before it are held as while START_PENDING.
std::uint32_t RegisterControlHandler(ControlHandler handler);

// Reports the service's status: one datagram to NOTIFY_SOCKET (nothing to send
// when it is not set). A stop or shutdown that came while the last report
// accepted nothing (START_PENDING) is delivered after the first report that
// accepts it, and dropped with a log line after one that does not.
std::uint32_t SetStatus(const Status& status);

// The name systemd runs us under: from "/proc/self/cgroup" text, the last path
// component ending in ".service", without it; "" when there is none.
std::string UnitNameFromCgroup(std::string_view cgroup_text);

}  // namespace hya::platform::service
