// notifier: the notifier service ("-service", "-dbgsvc"), its install and
// control modes, and, with any other command line, the tray program of the
// user's desktop session.
#include <cstdio>
#include <string_view>
#include <vector>

#include "apps/notifier/common/debug_trace.hpp"
#include "apps/notifier/common/resources.hpp"
#include "apps/notifier/common/signals.hpp"
#include "apps/notifier/modes.hpp"
#include "apps/notifier/security_center/security_center_reporter.hpp"
#include "apps/notifier/service/service_control.hpp"
#include "apps/notifier/service/service_main.hpp"
#include "apps/notifier/service/toast_shortcut.hpp"
#include "apps/notifier/tray.hpp"
#include "platform/service.hpp"
#include "platform/service_manager.hpp"

namespace {

using namespace hya::notifier;

// "-install" and "-delete" on systemd; their result is that of the last step.
std::uint32_t ControlService(Mode mode, const ResourceModule* module) {
  auto manager = hya::platform::service::SystemdServiceManager();
  ServiceControl control(*manager, SystemClock());
  if (mode == Mode::Install) {
    control.ServiceInstall(module);  // an existing service is started all the same
    return control.StartServiceW();
  }
  control.StopService();
  return control.ServiceDelete();
}

std::uint32_t RunMode(Mode mode, const ResourceModule* module) {
  switch (mode) {
    case Mode::Service: return ServiceMain(module);
    case Mode::DebugService: return ServiceDebugMain(module);
    case Mode::AddToastShortcut:
      if (std::uint32_t rc = AddUserToastShortcut())
        TRACE(kTraceError, kTraceTray, "Failed to create the toast shortcut [%d]", rc);
      return 0;
    case Mode::UnregisterSecurityCenter: {
      ActionCenterReporter reporter(ProgramActionCenterSettings(module));
      reporter.UnregisterAntiMalware();  // the firewall product stays registered
      return 0;
    }
    case Mode::Install:
    case Mode::Delete: return ControlService(mode, module);
    case Mode::Tray: return WindowsUIMain(module);
    case Mode::Help: return 0;  // answered in main
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  Mode mode = ModeOf(args);
  if (mode == Mode::Help) {  // before anything opens or starts
    std::fwrite(UsageText().data(), 1, UsageText().size(), stdout);
    return 0;
  }
  if (mode == Mode::Service) {
    hya::platform::service::CaptureServiceEnvironment();
  } else {
    BlockEndSignals();
  }
  TracePlatformLines();
  OpenTraceSettings();
  auto module = InitResourceInstanceHandle();
  std::uint32_t code = RunMode(mode, module ? &*module : nullptr);
  CloseTraceSettings();
  if (mode == Mode::Service && code == hya::platform::kErrorFailedServiceControllerConnect) {
    std::fwrite(NotUnderServiceManagerText().data(), 1, NotUnderServiceManagerText().size(), stderr);
  } else if (code != 0 && mode != Mode::Tray) {
    std::fprintf(stderr, "notifier: %s: error %u\n", std::string(ModeWord(mode)).c_str(), code);
  }
  return ExitStatusOf(code);
}
