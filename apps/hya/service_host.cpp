// The service host: the dispatcher, the service's main function with its events
// and its wait, the status reports and the control handler.
#include "apps/hya/service_host.hpp"

#include <cerrno>
#include <malloc.h>
#include <utility>

#include <wx/log.h>

#include "apps/hya/trace.hpp"
#include "apps/hya/windows_error.hpp"
#include "platform/service.hpp"
#include "platform/windows_code.hpp"

namespace service = hya::platform::service;

namespace {

// Milliseconds given as the wait hint of every StopPending report.
constexpr std::uint32_t kStopWaitHint = 15000;

}  // namespace

CServiceHost::CServiceHost(HyaCore::CDom* dom, Script script) : m_pDom(dom), m_script(std::move(script)) {}

std::uint32_t CServiceHost::Dispatch() {
  HYA_TRACE("Srvc", "Calling StartServiceCtrlDispatcher()");
  // The dispatcher calls the lambda on its own thread with the service's arguments. Dispatch
  // returns only after that call has ended or the dispatcher failed to start.
  std::uint32_t rc = service::RunDispatcher([this](std::vector<std::string> args) { ServiceMainEntry(std::move(args)); });
  if (rc != 0) LogWindowsError(rc, "StartServiceCtrlDispatcher() failed");
  HYA_TRACE("Srvc", "StartServiceCtrlDispatcher() returned.");
  return rc;
}

void CServiceHost::ServiceMainEntry(std::vector<std::string> args) {
  HyaCore::InstallAltStack();  // the dispatcher's thread: a stack overflow in the service must still be reported
  // Each thread needs a log target of its own. It is set before ServiceMain runs and deleted once
  // ServiceMain returns.
  wxLog::SetThreadActiveTarget(new HyaCore::CLog2Disk);
  ServiceMain(args);
  delete wxLog::SetThreadActiveTarget(nullptr);
}

bool CServiceHost::SetServiceStatus(std::uint32_t state, std::uint32_t exit_code, std::uint32_t check_point,
                                 std::uint32_t wait_hint) {
  service::Status s;
  s.state = static_cast<service::State>(state);
  // While start is pending, no controls are accepted. Afterwards, shutdown is always accepted and
  // stop only while the service is not hardened, so a hardened service refuses stop but still
  // stops with the system.
  s.accepted = state == static_cast<std::uint32_t>(service::State::StartPending)
                   ? 0
                   : service::kAcceptShutdown | (m_bHardened ? 0 : service::kAcceptStop);
  s.exit_code = exit_code;
  s.check_point = check_point;
  s.wait_hint = wait_hint;
  std::uint32_t rc = service::SetStatus(s);
  if (rc != 0) LogWindowsError(rc, "SetServiceStatus() failed");
  return rc == 0;
}

void CServiceHost::ServiceMain(const std::vector<std::string>& args) {
  using service::State;
  auto st = [](State s) { return static_cast<std::uint32_t>(s); };
  wxString name = args.empty() ? wxString() : wxString::FromUTF8(args[0]);
  HYA_TRACE("Srvc", "ServiceMain() - svc name is '%s'", name);
  m_pDom->SetWx("app.windows.service.name", name);
  HYA_TRACE("Srvc", "ServiceMain() registering service control handler");
  if (std::uint32_t rc = service::RegisterControlHandler(
          [this](std::uint32_t control, std::uint32_t event_type) { return ServiceCtrl(control, event_type); })) {
    LogWindowsError(rc, "RegisterServiceCtrlHandlerEx() failed");
    return;
  }
  HYA_TRACE("Srvc", "ServiceMain() SERVICE_START_PENDING");
  SetServiceStatus(st(State::StartPending), 0, 0, 0);

  std::uint32_t exit_code = 0;
  // If the stop event cannot be made, the errno is mapped to a Windows code and reported as the
  // exit code of an immediate Stopped.
  std::int64_t stop = HyaCore::CreateEventHandle(true, false);
  if (stop < 0) {
    exit_code = hya::platform::WindowsCode(errno);
    SetServiceStatus(st(State::Stopped), exit_code, 0, 0);
    return;
  }
  m_hStopEvent = stop;
  // Publishing the handles lets the Lua application reach them, as the test module's harden case
  // signals the harden event.
  m_pDom->Set("app.windows.service.stopEvent", stop);
  std::int64_t harden = HyaCore::CreateEventHandle(false, false);
  if (harden < 0) {
    // Only logged: the wait below then watches the stop event alone, and the service can never be
    // hardened.
    wxLogSysError("CreateEvent(m_hHardenEvent) failed. The service won't be able to be made unstoppable.");
  } else {
    m_hHardenEvent = harden;
    m_pDom->Set("app.windows.service.hardenEvent", harden);
  }
  // Arguments after the service name are appended to app.trace.
  for (std::size_t i = 1; i < args.size(); ++i) m_pDom->Set("app.trace+", args[i]);

  int r = m_script.start();
  if (r != 0) {
    HYA_TRACE("Srvc", "ServiceMain() Lua init code returned status of %d - shutting down", r);
    SetServiceStatus(st(State::Stopped), static_cast<std::uint32_t>(r), 0, 0);
    return;
  }
  HYA_TRACE("Srvc", "ServiceMain() SERVICE_RUNNING");
  SetServiceStatus(st(State::Running), 0, 0, 0);
  r = m_script.run("main");
  if (r != 0) {
    HYA_TRACE("Srvc", "ServiceMain() Lua main code returned status of %d - shutting down", r);
    SetServiceStatus(st(State::Stopped), static_cast<std::uint32_t>(r), 0, 0);
    return;
  }
  HYA_TRACE("Srvc", "ServiceMain() waiting to be asked to stop");
  // Index 0 is the stop event and ends the wait. Index 1 re-reads app.state.isHardened and reports
  // Running again, so the accepted controls follow it. After 60000 ms without a signal, freed heap
  // is returned to the system. Any other wait error is logged and treated as a stop.
  for (;;) {
    std::vector<std::int64_t> events = {stop};
    if (harden >= 0) events.push_back(harden);
    std::size_t which = 0;
    std::uint32_t rc = HyaCore::WaitForEvents(events, 60000, &which);
    if (rc == 0 && which == 0) break;
    if (rc == 0) {
      bool hardened = false;
      m_pDom->Get("app.state.isHardened", hardened);
      m_bHardened = hardened;
      HYA_TRACE("Srvc", "ServiceMain() awakened due to 'app.windows.service.hardenEvent'. m_bHardened is now %d",
                m_bHardened.load());
      SetServiceStatus(st(State::Running), 0, 0, 0);
    } else if (rc == hya::platform::kWaitTimeout) {
      malloc_trim(0);
    } else {
      LogWindowsError(rc, "WaitForSingleObject(m_hStopEvent) failed");
      break;
    }
  }
  HYA_TRACE("Srvc", "ServiceMain() SERVICE_STOP_PENDING");
  // Check point 1 and the hint cover the time the Lua shutdown method may take.
  SetServiceStatus(st(State::StopPending), 0, 1, kStopWaitHint);
  m_pDom->SetNil("app.windows.service.stopEvent");
  // Cleared before the handle is closed, so a control arriving afterwards reads -1 rather than a
  // closed handle.
  m_hStopEvent = -1;
  HyaCore::CloseEventHandle(stop);
  HyaCore::RemoveCrashHandler();
  r = m_script.run("shutdown");
  HYA_TRACE("Srvc", "ServiceMain() SERVICE_STOPPED");
  SetServiceStatus(st(State::Stopped), static_cast<std::uint32_t>(r), 0, 0);
}

std::uint32_t CServiceHost::ServiceCtrl(std::uint32_t control, std::uint32_t event_type) {
  using service::State;
  HYA_TRACE("Srvc", "ServiceCtrl(ctrl=%d, evType=%d)", static_cast<int>(control), static_cast<int>(event_type));
  // Runs on the control handler's thread. The state to report is Running once the interpreter
  // exists, else StartPending, unless the control is a stop.
  State state = m_script.started() ? State::Running : State::StartPending;
  switch (control) {
    case service::kControlStop:
    case service::kControlShutdown: state = State::StopPending; break;
    case service::kControlInterrogate: break;
    case service::kControlDeviceEvent:
    case service::kControlHardwareProfileChange:
    // Notifications are acknowledged without a status report.
    case service::kControlPowerEvent: return 0;
    // The three dump controls go to Script::dump with their number. DumpLua hands the request to
    // the Lua thread's hook or dumps once Lua is idle, waiting at most 5 s.
    case 128:
      wxLogVerbose("Dumping brief Lua thread info");
      m_script.dump(128);
      break;
    case 129:
      wxLogVerbose("Dumping Lua stack info");
      m_script.dump(129);
      break;
    case 130:
      wxLogVerbose("Dumping full Lua thread info");
      m_script.dump(130);
      break;
    // Any other control is refused and sends no status.
    default: return hya::platform::kErrorCallNotImplemented;
  }
  SetServiceStatus(static_cast<std::uint32_t>(state), 0, 0, state == State::StopPending ? kStopWaitHint : 0);
  if (state == State::StopPending) {
    HYA_TRACE("Srvc", "ServiceCtrl() - telling main thread to shutdown");
    // If the stop event cannot be set, the main function would never wake, so the service reports
    // itself Stopped with the failure's code.
    if (std::uint32_t rc = HyaCore::SetEventHandle(m_hStopEvent.load())) {
      LogWindowsError(rc, "SetEvent() failed");
      SetServiceStatus(static_cast<std::uint32_t>(State::Stopped), rc, 0, 0);
    }
  }
  return 0;
}
