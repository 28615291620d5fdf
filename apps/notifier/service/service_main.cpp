/*
 * Runs the notifier body either under the service dispatcher or in the foreground. ServiceMain
 * gives RunDispatcher a body that registers a control handler, reports StartPending through a
 * StatusReporter, and builds the ActionCenterReporter and CNotifierService. The service reports
 * Running itself through report_running, and the body then reports Stopped with the result as exit
 * code. Stop and shutdown set the process stop flag the service shares. ServiceDebugMain runs the
 * same body on the calling thread, with a helper thread that turns end signals into the stop flag
 * and is ended through an eventfd.
 */
#include "apps/notifier/service/service_main.hpp"

#include <cerrno>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "apps/notifier/common/debug_trace.hpp"
#include "apps/notifier/common/signals.hpp"
#include "apps/notifier/security_center/security_center_reporter.hpp"
#include "apps/notifier/service/notifier_service.hpp"
#include "apps/notifier/service/session_launch.hpp"
#include "apps/notifier/service/toast_shortcut.hpp"
#include "platform/service.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"

namespace hya::notifier {

namespace {

namespace svc = platform::service;

// Sent with every status report, whatever the state.
constexpr std::uint32_t kWaitHintMs = 30000;

NotifierServiceSettings ServiceSettings() {
  NotifierServiceSettings settings;
  auto program = platform::ExecutablePath();
  // When the executable path is unknown, program_path stays empty.
  settings.program_path = program ? *program : std::string();
  // Adapts the reference that the settings pass to the pointer StartProgramOnEachSession takes.
  settings.start_on_each_session = [](const char* path, PeerUsers& tray_users) {
    return StartProgramOnEachSession(path, &tray_users);
  };
  settings.create_toast_shortcut = [](const std::string& path) { return CreateToastShortcut(path); };
  return settings;
}

// The status reports of the service: pending states count their check points.
class StatusReporter {
 public:
  void Report(svc::State state, std::uint32_t exit_code = 0) {
    std::lock_guard lock(mutex_);
    state_ = state;
    // The exit code goes only into this report; Repeat always sends 0.
    Send(exit_code);
  }
  // Reports the current state again (a pending one advances its check point).
  void Repeat() {
    std::lock_guard lock(mutex_);
    Send(0);
  }

 private:
  void Send(std::uint32_t exit_code) {
    svc::Status status;
    status.state = state_;
    // While StartPending, no controls are accepted, so stop and shutdown can arrive only once
    // another state is reported.
    status.accepted = state_ == svc::State::StartPending ? 0 : svc::kAcceptStop | svc::kAcceptShutdown;
    status.exit_code = exit_code;
    bool pending = state_ == svc::State::StartPending || state_ == svc::State::StopPending;
    // The check point post-increments and is never reset: StartPending sends 1, and a later
    // StopPending continues counting. Non-pending states send 0.
    status.check_point = pending ? check_point_++ : 0;
    status.wait_hint = kWaitHintMs;
    if (std::uint32_t rc = svc::SetStatus(status))
      TRACE(kTraceError, kTraceService, "Failed to SetServiceStatus [%d]", rc);
  }

  // Guards the state, because the control handler and the body report from different threads.
  std::mutex mutex_;
  svc::State state_ = svc::State::Stopped;
  std::uint32_t check_point_ = 1;
};

}  // namespace

std::uint32_t ServiceMain(const ResourceModule* module) {
  StatusReporter status;
  std::uint32_t rc = svc::RunDispatcher([&](std::vector<std::string>) {
    StopFlag& stop = ProcessStopFlag();
    std::uint32_t registered = svc::RegisterControlHandler([&](std::uint32_t control, std::uint32_t) {
      if (control == svc::kControlStop || control == svc::kControlShutdown) {
        // StopPending is reported before the stop flag is set, and Repeat then advances the check
        // point once more.
        status.Report(svc::State::StopPending);
        stop.Set();
        status.Repeat();
      }
      return std::uint32_t{0};
    });
    // When registration fails, the service reports Stopped with that code as its exit code.
    if (registered != 0) {
      TRACE(kTraceError, kTraceService, "Failed to RegisterServiceCtrlHandler [%d]!", registered);
      status.Report(svc::State::Stopped, registered);
      return;
    }
    status.Report(svc::State::StartPending);
    ActionCenterReporter reporter(ProgramActionCenterSettings(module));
    NotifierServiceSettings settings = ServiceSettings();
    settings.report_running = [&] { status.Report(svc::State::Running); };
    CNotifierService service(std::move(settings), stop, SystemClock(), reporter);
    std::uint32_t result = service.ServiceStandalone(false);
    // The body's fatal error, or 0, becomes the service's exit code.
    status.Report(svc::State::Stopped, result);
  });
  if (rc != 0) TRACE(kTraceError, kTraceService, "Failed to StartServiceCtrlDispatcher [%d]!", rc);
  return rc;
}

std::uint32_t ServiceDebugMain(const ResourceModule* module) {
  StopFlag& stop = ProcessStopFlag();
  // SIGTERM and SIGINT set the stop flag until the service has ended.
  platform::UniqueFd done(eventfd(0, EFD_CLOEXEC));
  // When end signals cannot be opened, the fd is -1, which poll ignores, so the thread waits only
  // on done.
  auto end_signals = OpenEndSignals();
  std::thread signals([&] {
    pollfd fds[2] = {{end_signals ? end_signals->fd() : -1, POLLIN, 0}, {done.get(), POLLIN, 0}};
    // Waits without a timeout. EINTR retries; any other poll error ends the thread.
    while (poll(fds, 2, -1) >= 0 || errno == EINTR) {
      if (fds[1].revents) return;
      if (end_signals)
        while (end_signals->Take()) stop.Set();
    }
  });
  ActionCenterReporter reporter(ProgramActionCenterSettings(module));
  CNotifierService service(ServiceSettings(), stop, SystemClock(), reporter);
  std::uint32_t result = service.ServiceStandalone(true);
  // Writing 1 makes the eventfd readable, which ends the signal thread before the join.
  std::uint64_t one = 1;
  (void)!write(done.get(), &one, sizeof one);
  signals.join();
  return result;
}

}  // namespace hya::notifier
