/*
 * Runs the tray program. It first checks that no other instance already serves this user and
 * session, then writes the start event, then checks that the language module has the main dialog.
 * Next it hands over to the windowed tray when that is wanted and that tray returns a code.
 * Otherwise it builds a headless main dialog, whose model is fed by a UI client thread. It
 * publishes that dialog through the shared current-dialog holder and waits in the message loop for
 * SIGTERM, SIGINT or the process stop flag. It then withdraws the dialog and stops the client
 * thread before returning 0.
 */
#include "apps/notifier/tray.hpp"

#include <cerrno>
#include <memory>
#include <poll.h>
#include <unistd.h>

#include "apps/notifier/channel/command_channel.hpp"
#include "apps/notifier/common/debug_trace.hpp"
#include "apps/notifier/common/signals.hpp"
#include "apps/notifier/common/thread_adapter.hpp"
#include "apps/notifier/tray/gui/gui_tray.hpp"
#include "apps/notifier/tray/main_model.hpp"
#include "apps/notifier/tray/notification_setting.hpp"
#include "apps/notifier/tray/singleton.hpp"
#include "apps/notifier/tray/ui_client_thread.hpp"
#include "apps/notifier/tray/view_log.hpp"

namespace hya::notifier {

namespace {

// These are resource ids looked up in the language module. 129 is used both as a dialog id and as
// a string id, which are looked up separately.
constexpr std::uint32_t kMainDialogTemplate = 129;
constexpr std::uint32_t kControlDialogTemplate = 204;
constexpr std::uint32_t kRunningTitleString = 129;
constexpr std::uint32_t kRunningTextString = 130;

// The main dialog without windows: its model, the views it feeds, the UI
// client thread.
class HeadlessMainDialog final : public RunningBalloonTarget {
 public:
  // client_ is given a reference to model_. Members are built in declaration order, and model_ is
  // declared before client_, so that order at 562 and 563 must be kept.
  HeadlessMainDialog(const ResourceModule& module, ViewLogView& view, StopFlag& stop)
      : module_(module),
        view_(view),
        stop_(stop),
        model_(view, SystemClock(), CurrentUserSid(), LoadNotificationSetting()),
        client_(model_, stop, SystemClock(), Waits{}, ClientChannelFactoryOf<CWin32PipeChannel>()) {}

  // Stops and joins the client thread even when the dialog is left without an explicit Exit call.
  ~HeadlessMainDialog() override { Exit(); }

  void Start() {
    view_.RefreshStatus(model_.Status());  // the unknown state until the first status
    // A failed thread start is only traced. The tray keeps running with its views never updated.
    if (thread_.CreateThread(&CCommandHandlerThread::ThreadStart, &client_) != 0)
      TRACE(kTraceError, kTraceTray, "Failed to create ClientThread. The Notifier won't notify anything.");
    // Not forced, so the balloon appears only if the saved setting lacks the shown bit.
    ShowRunningAgentBalloon(false);
  }

  // The real exit: the stop flag ends the UI client thread, which is waited for.
  void Exit() {
    stop_.Set();
    (void)thread_.WaitForThread();
  }

  void ShowRunningAgentBalloon(bool forced) override {
    // The lock makes reading the setting, showing the balloon and saving the new value one step,
    // so calls from different threads do not interleave.
    std::lock_guard lock(balloon_mutex_);
    std::uint32_t setting = model_.NotificationSetting();
    // For example, with forced false and the bit already set, nothing is shown. With forced true,
    // the balloon is shown every time and the setting is saved again.
    if (!forced && (setting & kRunningBalloonShown)) return;
    auto title = module_.String(kRunningTitleString);
    if (!title) TRACE(kTraceError, kTraceTray, "Failed to load string IDS_STR_AGENT_RUN_TITLE\n");
    auto text = module_.String(kRunningTextString);
    if (!text) TRACE(kTraceError, kTraceTray, "Failed to load string IDS_STR_AGENT_RUN_MESSAGE\n");
    // A string that is missing still gives a balloon, with that part empty.
    if (ViewLog* log = view_.Log()) log->Balloon(title.value_or(""), text.value_or(""));
    setting |= kRunningBalloonShown;
    model_.SetNotificationSetting(setting);
    SaveNotificationSetting(setting);
  }

 private:
  const ResourceModule& module_;
  ViewLogView& view_;
  StopFlag& stop_;
  MainDialogModel model_;
  CCommandHandlerThread client_;
  CThreadAdapter thread_;
  std::mutex balloon_mutex_;
};

// The message loop: until the close request (SIGTERM, SIGINT) or the stop flag.
void RunMessageLoop(const StopFlag& stop) {
  auto signals = OpenEndSignals();
  // When the end signals cannot be opened, the fd is -1, which poll ignores, and only the stop
  // flag can end the loop.
  pollfd fds[2] = {{signals ? signals->fd() : -1, POLLIN, 0}, {stop.WakeFd(), POLLIN, 0}};
  while (!stop.IsSet()) {
    // Any poll failure other than an interruption ends the loop as if a close had been requested.
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (signals && signals->Take()) return;
  }
}

}  // namespace

std::uint32_t WindowsUIMain(const ResourceModule* module) {
  TRACE(kTraceInfo, kTraceTray, "No API for Register Application Restart. We move on.");
  static CurrentMainDialog current;
  Singleton singleton(current);
  // A start that is not the first for this user and session ends here with exit code 0.
  if (!singleton.CheckSingletonNotifier()) return 0;

  ViewLogView view(ViewLog::FromEnvironment());
  // The start event is written before the module checks, so a tray that fails to start still
  // records its uid and session.
  if (ViewLog* log = view.Log()) log->Start(static_cast<std::uint32_t>(getuid()), SessionName());
  if (!module || !module->HasDialog(kMainDialogTemplate)) {
    TRACE(kTraceError, kTraceTray, "Failed to create main dialog!");
    return 0;
  }
  if (!module->HasDialog(kControlDialogTemplate))
    TRACE(kTraceError, kTraceTray, "Failed to create control dialog! May need to manual shutdown Notifier when update.");
  StopFlag& stop = ProcessStopFlag();
  if (WindowedTrayWanted()) {
    // An empty result means the windowed tray did not run, and the headless dialog below is used
    // instead.
    if (auto code = RunWindowedTray(*module, view, current, stop)) return *code;
  }
  HeadlessMainDialog dialog(*module, view, stop);
  dialog.Start();
  // The dialog is published only after Start, and it is cleared before Exit, so it can be reached
  // through current only while its client thread runs.
  current.Publish(&dialog);

  RunMessageLoop(stop);
  current.Clear();
  dialog.Exit();
  return 0;
}

}  // namespace hya::notifier
