// The main dialog of the windowed tray program (window id 129) and its tray
// icon. The dialog starts hidden behind the icon and shows the agent's
// status (control 1017), its components (1014, one header row per group:
// GTK list controls have no groups), the relay panel (1022, 1023) for a
// relay, and the notification settings (check boxes 1004 anti-malware, 1003
// web reputation; OK 1, Cancel 2, Apply 12321); 1007 opens the notification
// dialog. Closing hides it; only the real exit (menu 32780, the close
// request) ends the program.
//
// The tray icon's activation (a left click on GTK) is the double click that
// opens the dialog (32775); its menu 201 holds 32775 open, 32782 and 32783
// the notification toggles (checked as the setting), 32780 exit.
//
// UI thread only; the UI client thread reaches it through the refreshes the
// GuiView posts.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/taskbar.h>
#include <wx/weakref.h>

#include "apps/notifier/common/resources.hpp"
#include "apps/notifier/tray/gui/gui_notification_dialog.hpp"
#include "apps/notifier/tray/gui/gui_notifications.hpp"
#include "apps/notifier/tray/main_model.hpp"

class wxButton;
class wxCheckBox;
class wxListCtrl;
class wxMenu;
class wxStaticText;

namespace hya::notifier {

inline constexpr int kMainDialogId = 129;

// Menu and command ids.
inline constexpr int kCommandOk = 1;
inline constexpr int kCommandCancel = 2;
inline constexpr int kCheckWebReputation = 1003;
inline constexpr int kCheckAntiMalware = 1004;
inline constexpr int kCommandEvents = 1007;
inline constexpr int kCommandApply = 12321;
inline constexpr int kMenuOpen = 32775;
inline constexpr int kMenuExit = 32780;
inline constexpr int kMenuAntiMalware = 32782;
inline constexpr int kMenuWebReputation = 32783;
// wxWidgets takes menu item ids below 0x7fff: the menu's items carry the
// command id less this.
inline constexpr int kMenuItemIdOffset = 30000;

// The "Notification" setting: in the model and in the registry, changed by
// the dialog (UI thread) and the running balloon (any thread) alike.
class NotificationSettings {
 public:
  explicit NotificationSettings(MainDialogModel& model) : model_(model) {}
  std::uint32_t Value() const { return model_.NotificationSetting(); }
  // Clears and sets bits, saves, and gives the new value.
  std::uint32_t Change(std::uint32_t clear, std::uint32_t set);

 private:
  MainDialogModel& model_;
  std::mutex mutex_;
};

class MainDialog;

class TrayIcon final : public wxTaskBarIcon {
 public:
  TrayIcon(MainDialog& dialog, const ResourceModule& module, const NotificationSettings& settings);
  const std::string& Tooltip() const { return tooltip_; }
  wxMenu* CreatePopupMenu() override;

 private:
  MainDialog& dialog_;
  const ResourceModule& module_;
  const NotificationSettings& settings_;
  std::string tooltip_;
};

class MainDialog final : public wxDialog {
 public:
  // on_real_exit: called once, on the UI thread, when the program is to end.
  MainDialog(const ResourceModule& module, MainDialogModel& model, NotificationSettings& settings,
             std::function<void()> on_real_exit);
  ~MainDialog() override;

  // The refreshes of the model.
  void ShowStatus(const StatusState& status);
  void ShowComponents(const std::vector<ComponentRecord>& components);
  void EventAdded(EventKind kind);
  void ShowToast(const AntiMalwareToast& toast);
  void ShowToast(const WebReputationToast& toast);
  void ShowRunningBalloon(const std::string& title, const std::string& text);

  // A command of the buttons, the check boxes or the menus.
  void Command(int id);
  // The close request: the real exit.
  void RequestRealExit();
  // A notification's activation: the popup on kind.
  void OpenPopup(EventKind kind);

  TrayIcon& Tray() { return *tray_; }
  DesktopNotifications& Notifications() { return notifications_; }

 private:
  void BuildControls();
  void LoadChecks();
  void Apply();
  void OpenModal();
  void OnClose(wxCloseEvent& event);

  const ResourceModule& module_;
  MainDialogModel& model_;
  NotificationSettings& settings_;
  std::function<void()> on_real_exit_;
  DesktopNotifications notifications_;
  std::unique_ptr<TrayIcon> tray_;
  wxWeakRef<NotificationDialog> notification_;
  bool real_exit_ = false;
  wxListCtrl* status_ = nullptr;
  wxListCtrl* components_ = nullptr;
  wxWindow* relay_panel_ = nullptr;
  wxCheckBox* anti_malware_ = nullptr;
  wxCheckBox* web_reputation_ = nullptr;
  wxButton* apply_ = nullptr;
};

}  // namespace hya::notifier
