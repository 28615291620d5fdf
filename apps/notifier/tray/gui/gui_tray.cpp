/*
 * Starts wxWidgets, builds the model, its client thread and the main dialog, and runs the event
 * loop until the real exit. The client thread reports through GuiView, which writes the view log
 * at once and posts each widget update to the UI thread with CallAfter. Each posted call reaches
 * the dialog through a shared DialogSlot and is skipped once RealExit has cleared the slot.
 * SIGTERM and SIGINT arrive through a signal descriptor that the event loop watches, and they end
 * the program the same way as the exit menu.
 */
#include "apps/notifier/tray/gui/gui_tray.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>

#include "apps/notifier/channel/command_channel.hpp"
#include "apps/notifier/common/debug_trace.hpp"
#include "apps/notifier/common/signals.hpp"
#include "apps/notifier/common/thread_adapter.hpp"
#include "apps/notifier/tray/gui/gui_main_dialog.hpp"
#include "apps/notifier/tray/gui/tray_probe_hook.hpp"
#include "apps/notifier/tray/ui_client_thread.hpp"

namespace hya::notifier {

namespace {

constexpr std::uint32_t kRunningTitleString = 129;
constexpr std::uint32_t kRunningTextString = 130;

// The probe's maker: set before main in the program's test build, null in the program.
TrayProbeMaker& ProbeMaker() {
  // A function-local static, so a global initializer can set it before main without depending on
  // the order in which files are initialized.
  static TrayProbeMaker maker = nullptr;
  return maker;
}

// The main dialog as the posted refreshes find it: gone after the real exit.
struct DialogSlot {
  MainDialog* dialog = nullptr;
};

// Runs fn on the UI thread with the main dialog, if it is still there.
void PostToDialog(const std::shared_ptr<DialogSlot>& slot, std::function<void(MainDialog&)> fn) {
  wxTheApp->CallAfter([slot, fn = std::move(fn)] {
    // The closure holds the slot by shared pointer, so the slot stays valid even if WindowedTray
    // is gone before the queued call runs.
    if (slot->dialog) fn(*slot->dialog);
  });
}

// The model's view in the windowed program: the view log, and the widgets
// through refreshes posted to the UI thread.
class GuiView final : public View {
 public:
  GuiView(ViewLogView& log, std::shared_ptr<DialogSlot> slot) : log_(log), slot_(std::move(slot)) {}

  void Connected() override { log_.Connected(); }
  void Disconnected(std::uint32_t code) override { log_.Disconnected(code); }
  void RefreshStatus(const StatusState& status) override {
    log_.RefreshStatus(status);
    // status is captured by copy because the call runs later, when the caller's reference may
    // already be gone.
    PostToDialog(slot_, [status](MainDialog& d) { d.ShowStatus(status); });
  }
  void RefreshComponents(const std::vector<ComponentRecord>& components) override {
    log_.RefreshComponents(components);
    PostToDialog(slot_, [components](MainDialog& d) { d.ShowComponents(components); });
  }
  void AntiMalwareAdded(const AntiMalwareEvent& event, std::size_t list_size) override {
    log_.AntiMalwareAdded(event, list_size);
    // Only the kind is posted; the dialog reads the event back from the model.
    PostToDialog(slot_, [](MainDialog& d) { d.EventAdded(EventKind::AntiMalware); });
  }
  void WebReputationAdded(const WebReputationEvent& event, std::size_t list_size) override {
    log_.WebReputationAdded(event, list_size);
    PostToDialog(slot_, [](MainDialog& d) { d.EventAdded(EventKind::WebReputation); });
  }
  void ShowToast(const AntiMalwareToast& toast) override {
    log_.ShowToast(toast);
    PostToDialog(slot_, [toast](MainDialog& d) { d.ShowToast(toast); });
  }
  void ShowToast(const WebReputationToast& toast) override {
    log_.ShowToast(toast);
    PostToDialog(slot_, [toast](MainDialog& d) { d.ShowToast(toast); });
  }

 private:
  ViewLogView& log_;
  std::shared_ptr<DialogSlot> slot_;
};

class TrayApp final : public wxApp {
 public:
  bool OnInit() override { return true; }  // no command line of its own
};

// Everything the windowed program runs, made once the toolkit is up.
class WindowedTray final : public RunningBalloonTarget {
 public:
  // Members are built in declaration order: slot_ before view_, view_ before model_ (which reports
  // into it), and model_ before settings_ and client_, which hold it.
  WindowedTray(const ResourceModule& module, ViewLogView& log_view, CurrentMainDialog& current, StopFlag& stop)
      : module_(module),
        log_view_(log_view),
        current_(current),
        stop_(stop),
        slot_(std::make_shared<DialogSlot>()),
        view_(log_view, slot_),
        model_(view_, SystemClock(), CurrentUserSid(), LoadNotificationSetting()),
        settings_(model_),
        client_(model_, stop, SystemClock(), Waits{}, ClientChannelFactoryOf<CWin32PipeChannel>()) {}

  ~WindowedTray() override { JoinClient(); }

  void Start() {
    auto* dialog = new MainDialog(module_, model_, settings_, [this] { RealExit(); });
    slot_->dialog = dialog;
    // A failed thread start is only traced; the windows still run, with nothing to show.
    if (thread_.CreateThread(&CCommandHandlerThread::ThreadStart, &client_) != 0)
      TRACE(kTraceError, kTraceTray, "Failed to create ClientThread. The Notifier won't notify anything.");
    // Not forced, so the balloon is skipped when the setting already holds kRunningBalloonShown;
    // it appears once until that bit is cleared.
    ShowRunningAgentBalloon(false);
    // Published last, once the dialog, the thread and the balloon are under way.
    current_.Publish(this);

    // Without a signal descriptor, SIGTERM and SIGINT get no close handling here.
    if (auto signals = OpenEndSignals()) {
      end_signals_ = std::move(*signals);
      signal_source_.reset(wxEventLoopBase::AddSourceForFD(end_signals_.fd(), &signal_handler_, wxEVENT_SOURCE_INPUT));
    }

    // The probe reads the dialog through the slot, so it sees null after the real exit.
    if (TrayProbeMaker make = ProbeMaker()) probe_ = make([slot = slot_] { return slot->dialog; });
  }

  void ShowRunningAgentBalloon(bool forced) override {
    // The lock keeps two callers from both finding the bit clear and showing the balloon twice.
    std::lock_guard lock(balloon_mutex_);
    if (!forced && (settings_.Value() & kRunningBalloonShown)) return;
    auto title = module_.String(kRunningTitleString);
    if (!title) TRACE(kTraceError, kTraceTray, "Failed to load string IDS_STR_AGENT_RUN_TITLE\n");
    auto text = module_.String(kRunningTextString);
    if (!text) TRACE(kTraceError, kTraceTray, "Failed to load string IDS_STR_AGENT_RUN_MESSAGE\n");
    if (ViewLog* log = log_view_.Log()) log->Balloon(title.value_or(""), text.value_or(""));
    PostToDialog(slot_, [title = title.value_or(""), text = text.value_or("")](MainDialog& d) {
      d.ShowRunningBalloon(title, text);
    });
    // The bit is set even when the strings failed to load.
    settings_.Change(0, kRunningBalloonShown);
  }

  void JoinClient() {
    stop_.Set();
    (void)thread_.WaitForThread();
  }

 private:
  // The main dialog is closing for good (UI thread).
  void RealExit() {
    // The order matters. The client thread is stopped, this target withdrawn, the signal reading
    // ended and the probe dropped. The slot is then cleared so that refreshes still queued are
    // skipped, and only then does the loop end.
    stop_.Set();
    current_.Clear();
    signal_source_.reset();
    probe_.reset();
    slot_->dialog = nullptr;
    wxTheApp->ExitMainLoop();
  }

  const ResourceModule& module_;
  ViewLogView& log_view_;
  CurrentMainDialog& current_;
  StopFlag& stop_;
  std::shared_ptr<DialogSlot> slot_;
  GuiView view_;
  MainDialogModel model_;
  NotificationSettings settings_;
  CCommandHandlerThread client_;
  CThreadAdapter thread_;
  std::mutex balloon_mutex_;
  // SIGTERM and SIGINT, read by the event loop: a close request.
  class EndSignalHandler final : public wxEventLoopSourceHandler {
   public:
    explicit EndSignalHandler(WindowedTray& tray) : tray_(tray) {}
    void OnReadWaiting() override {
      // Takes every pending signal in turn. After the first one leads to the real exit, the slot
      // is cleared and the rest are dropped.
      while (tray_.end_signals_.Take())
        if (tray_.slot_->dialog) {
          TRACE(kTraceInfo, kTraceTray, "Close request: the program ends");
          tray_.slot_->dialog->RequestRealExit();
        }
    }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override {}

   private:
    WindowedTray& tray_;
  };
  platform::SignalFd end_signals_;
  // Declared after end_signals_ and before signal_source_, so on destruction the source leaves the
  // loop before the handler and the descriptor go.
  EndSignalHandler signal_handler_{*this};
  std::unique_ptr<wxEventLoopSource> signal_source_;  // deleting it takes the descriptor out of the loop
  std::unique_ptr<TrayProbe> probe_;
};

}  // namespace

void SetTrayProbeMaker(TrayProbeMaker maker) { ProbeMaker() = maker; }

bool WindowedTrayWanted() {
  const char* headless = std::getenv(kHeadlessVariable);
  // "1" wins over any display; any other value, or none, falls through to the display check.
  if (headless && std::string_view(headless) == "1") return false;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as no display.
    if (value && *value) return true;
  }
  return false;
}

std::optional<std::uint32_t> RunWindowedTray(const ResourceModule& module, ViewLogView& log_view,
                                             CurrentMainDialog& current, StopFlag& stop) {
  wxApp::SetInstance(new TrayApp);  // owned by the toolkit from here
  // Only a program name is passed, so the toolkit parses no options from the real command line.
  int argc = 1;
  char program[] = "notifier";
  char* argv[] = {program, nullptr};
  if (!wxEntryStart(argc, argv)) {
    TRACE(kTraceError, kTraceTray, "Failed to start the windowing toolkit; the tray program runs without windows");
    return std::nullopt;
  }
  delete wxLog::SetActiveTarget(new wxLogStderr);  // no message boxes of the toolkit's own
  wxInitAllImageHandlers();
  wxTheApp->SetAppName(kToastApplicationName);
  wxTheApp->SetAppDisplayName(kToastApplicationName);
  // Closing the main dialog only hides it, so the loop must not end when top-level windows go;
  // RealExit ends it with ExitMainLoop.
  wxTheApp->SetExitOnFrameDelete(false);
  wxTheApp->CallOnInit();
  {
    // Scoped so that the tray, its thread and its model are gone before wxEntryCleanup shuts the
    // toolkit down.
    WindowedTray tray(module, log_view, current, stop);
    tray.Start();
    wxTheApp->OnRun();
    // The client thread is joined after the loop ends and before the application's OnExit.
    tray.JoinClient();
    wxTheApp->OnExit();
  }
  wxEntryCleanup();
  // Any run that reaches the loop returns 0; only a failed toolkit start returns none.
  return 0;
}

}  // namespace hya::notifier
