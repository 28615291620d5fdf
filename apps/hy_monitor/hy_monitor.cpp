// hy_monitor: the service watchdog. Every pass (10 s; HYA_MONITOR_INTERVAL_MS)
// it looks at the services hy_agent and hy_notifier and starts each one it
// finds stopped; it gives up on a service after five failed or repeated
// attempts, and leaves it alone for good once it sees it in any state other
// than stopped or start pending. Diagnostics go to the debugger output only.
//
// -h or --help prints the usage; started by hand, outside the service manager,
// it says so on standard error and ends with status 1.
//
// Controls: stop (SIGTERM) and shutdown (SIGINT, or SIGTERM while the system
// goes down) end the run at once, without a further pass; 131 toggles the
// verbose lines; 132 shows the last eleven monitor messages.
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apps/hy_monitor/recent_messages.hpp"
#include "platform/debug_output.hpp"
#include "platform/log_sink.hpp"
#include "platform/service.hpp"
#include "platform/service_control.hpp"

namespace {

namespace svc = hya::platform::service;
using hya::platform::DebugOutput;

constexpr int kMaxAttempts = 5;
constexpr std::uint32_t kStopCheckPoint = 15000;
constexpr std::uint32_t kControlToggleVerbose = 131;
constexpr std::uint32_t kControlShowMessages = 132;
constexpr std::chrono::milliseconds kDefaultInterval{10000};

struct Watched {
  const char* name;
  int attempts = 0;  // kMaxAttempts or more: no longer checked
};

std::atomic<bool> g_stop{false};
std::atomic<bool> g_verbose{true};
std::mutex g_sleep_mutex;
std::condition_variable g_sleep;
hya::monitor::RecentMessages g_recent;
int g_exit_code = 0;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

void Verbose(const std::string& text) {
  if (g_verbose.load()) DebugOutput(text);
}

// A monitor message: "[seconds since 1970]" and the text, kept for control 132.
template <class... Args>
void AddMessage(const char* format, Args... args) {
  g_recent.Add(Format("[%lld]", static_cast<long long>(std::time(nullptr))) + Format(format, args...));
}

std::chrono::milliseconds Interval() {
  const char* env = std::getenv("HYA_MONITOR_INTERVAL_MS");
  std::string_view text = env ? env : "";
  unsigned long ms = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || ms == 0) return kDefaultInterval;
  return std::chrono::milliseconds(ms);
}

void SetMonitorStatus(svc::State state, std::uint32_t check_point) {
  svc::Status status;
  status.state = state;
  status.accepted = state == svc::State::StartPending ? 0 : svc::kAcceptStop | svc::kAcceptShutdown;
  status.check_point = check_point;
  std::uint32_t rc = svc::SetStatus(status);
  Verbose(Format("Setting hy_monitor state to %d\n", static_cast<int>(state)));
  if (rc != 0) Verbose(Format("Error in SetServiceStatus, error: %d\n", static_cast<int>(rc)));
}

std::uint32_t MonitorCtrl(std::uint32_t control, std::uint32_t) {
  DebugOutput(Format("ServiceCtrl: %d", static_cast<int>(control)));
  switch (control) {
    case svc::kControlStop:
    case svc::kControlShutdown: {
      // Reported before the flag is set, so STOP_PENDING comes before STOPPED.
      SetMonitorStatus(svc::State::StopPending, kStopCheckPoint);
      {
        std::lock_guard lock(g_sleep_mutex);
        g_stop = true;
      }
      g_sleep.notify_all();
      break;
    }
    case kControlToggleVerbose: g_verbose = !g_verbose.load(); break;
    case kControlShowMessages: g_recent.Show([](const std::string& text) { DebugOutput(text); }); break;
    default: break;
  }
  return 0;
}

// Sleeps one interval; false when a stop came first.
bool SleepUnlessStopped(std::chrono::milliseconds interval) {
  std::unique_lock lock(g_sleep_mutex);
  return !g_sleep.wait_for(lock, interval, [] { return g_stop.load(); });
}

void CheckService(Watched& w) {
  auto state = svc::QueryServiceState(std::string(w.name));
  if (!state && state.error() == hya::platform::kErrorServiceDoesNotExist) {
    AddMessage("Failed to open service %s\n", w.name);
    ++w.attempts;
    return;
  }
  if (!state) {
    AddMessage("Failed to query ServiceStatus for %s :(%d)\n", w.name, static_cast<int>(state.error()));
    ++w.attempts;
    return;
  }
  int value = static_cast<int>(*state);
  Verbose(Format("%s's status: %d\n", w.name, value));
  switch (*state) {
    case svc::State::Stopped:
      Verbose(Format("%s is not enabled. Enabling...#%d\n", w.name, w.attempts));
      (void)svc::StartServiceNoWait(std::string(w.name));  // a failed start shows in the next pass
      ++w.attempts;
      AddMessage("%s is not running...enabling.", w.name);
      break;
    case svc::State::StartPending: break;
    default:
      w.attempts = kMaxAttempts;
      AddMessage("%s's state: %d...stop monitoring.", w.name, value);
      break;
  }
}

void WatchServices() {
  SetMonitorStatus(svc::State::StartPending, 0);
  if (svc::OpenServiceManager() != 0) {
    Verbose("Failed to open SCManager\n");
    SetMonitorStatus(svc::State::Stopped, 0);
    g_exit_code = 1;
    return;
  }
  SetMonitorStatus(svc::State::Running, 0);
  Watched services[] = {{"hy_agent"}, {"hy_notifier"}};
  const auto interval = Interval();
  while (SleepUnlessStopped(interval)) {
    for (auto& w : services) {
      if (g_stop) break;
      if (w.attempts < kMaxAttempts) CheckService(w);
    }
  }
  SetMonitorStatus(svc::State::Stopped, 0);
}

void MonitorMain(std::vector<std::string>) {
  Verbose("ServiceMain_");
  if (svc::RegisterControlHandler(MonitorCtrl) != 0) {
    Verbose("RegisterServiceCtrlHandler() failed.");
    g_exit_code = 1;
    return;
  }
  WatchServices();
}

constexpr std::string_view kUsage =
    "usage: hy_monitor\n"
    "\n"
    "The service watchdog: run by the service manager as the service hy_monitor\n"
    "(systemctl start hy_monitor), it starts the services hy_agent and hy_notifier\n"
    "when it finds them stopped, every 10 seconds, five times at most each.\n"
    "It takes no arguments; its messages go to the system log.\n"
    "  -h, --help   print this text\n";

constexpr std::string_view kNotUnderServiceManager =
    "hy_monitor: runs only under the service manager; start it with: systemctl start hy_monitor\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  svc::CaptureServiceEnvironment();
  // What the service layer says (a dropped control) goes the same way.
  hya::platform::SetLogSink([](hya::platform::LogLevel, std::string_view text) { DebugOutput(text); });
  DebugOutput("hy_monitor");
  std::uint32_t rc = svc::RunDispatcher(MonitorMain);
  if (rc != 0) {
    DebugOutput(Format("StartServiceCtrlDispatcher() failed: %d", static_cast<int>(rc)));
    if (rc == hya::platform::kErrorFailedServiceControllerConnect)
      std::fwrite(kNotUnderServiceManager.data(), 1, kNotUnderServiceManager.size(), stderr);
    return 1;
  }
  return g_exit_code;
}
