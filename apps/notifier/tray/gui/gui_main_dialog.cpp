/*
 * Runs the windowed tray program's main dialog: a status list with a relay panel that can be
 * hidden, a grouped component list, two notification checkboxes, and OK, Cancel, Apply and events
 * buttons. A tray icon's menu and double-click feed the same Command dispatcher. Notification bits
 * live in NotificationSettings, whose Change updates the model and saves under a lock; LoadChecks
 * copies them to the checkboxes and Apply writes them back. notification_ holds the events dialog,
 * either modal from OpenModal or modeless from OpenPopup. Closing the window only hides it until
 * RequestRealExit sets real_exit_, after which OnClose tears everything down.
 */
#include "apps/notifier/tray/gui/gui_main_dialog.hpp"

#include <filesystem>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "apps/notifier/common/debug_trace.hpp"
#include "apps/notifier/tray/component_catalogue.hpp"
#include "apps/notifier/tray/component_rows.hpp"
#include "apps/notifier/tray/gui/gui_images.hpp"
#include "apps/notifier/tray/notification_setting.hpp"
#include "apps/notifier/tray/status_rows.hpp"
#include "apps/notifier/tray/toast_texts.hpp"
#include "platform/spawn.hpp"

namespace hya::notifier {

namespace {

constexpr int kStatusListId = 1017;
constexpr int kComponentListId = 1014;
constexpr int kRelayPanelId = 1022;
constexpr int kRelayTextId = 1023;
constexpr std::uint32_t kStatusHeaders[] = {173, 174};
constexpr std::uint32_t kComponentHeaders[] = {138, 139, 140};
constexpr std::uint32_t kStatusNameWidth = 221;
constexpr std::uint32_t kComponentNameWidth = 236;
constexpr std::uint32_t kTrayTip = 129;
// The tooltip's length cap in bytes, applied by substr in the TrayIcon constructor.
constexpr std::size_t kTrayTipLimit = 127;
constexpr int kTrayMenu = 201;
const wxColour kRelayColour(0x8C, 0xC8, 0xFA);

wxString Wx(const std::string& text) { return wxString::FromUTF8(text); }

std::string DialogLabel(const ResourceModule& module, int id) {
  // Labels are keyed by dialog 129 and the control id, so the status list caption is
  // "dialog.129.1017"; a missing key gives an empty label.
  return module.Label("dialog.129." + std::to_string(id)).value_or("");
}

std::string MenuLabel(const ResourceModule& module, int id) {
  // Menu labels are keyed as "menu.201.<command id>", using the command id rather than the offset
  // menu item id.
  return module.Label("menu." + std::to_string(kTrayMenu) + "." + std::to_string(id)).value_or("");
}

void SetColumnWidths(wxListCtrl* list, const ResourceModule& module, std::uint32_t first_width_string) {
  // Every column is first fitted to its header or content. The first column then takes its width
  // from the string; a missing or non-numeric string makes atoi give 0, which keeps the fitted
  // width.
  for (int c = 0; c < list->GetColumnCount(); ++c) list->SetColumnWidth(c, wxLIST_AUTOSIZE_USEHEADER);
  auto text = module.String(first_width_string);
  const int width = text ? std::atoi(text->c_str()) : 0;
  if (width > 0) list->SetColumnWidth(0, width);
}

// The toast images ship beside the program.
std::string ToastImagePath(const std::string& file) {
  auto program = platform::ExecutablePath();
  // Without a program path, the bare file name is used and resolves from the working directory.
  if (!program) return file;
  return (std::filesystem::path(*program).parent_path() / file).string();
}

}  // namespace

std::uint32_t NotificationSettings::Change(std::uint32_t clear, std::uint32_t set) {
  // The read, the change and the save happen under one lock, so two concurrent changes cannot drop
  // each other's bits. Example: value 3 with clear 1 and set 0 gives 2.
  std::lock_guard lock(mutex_);
  std::uint32_t value = (model_.NotificationSetting() & ~clear) | set;
  model_.SetNotificationSetting(value);
  SaveNotificationSetting(value);
  return value;
}

TrayIcon::TrayIcon(MainDialog& dialog, const ResourceModule& module, const NotificationSettings& settings)
    : dialog_(dialog), module_(module), settings_(settings) {
  tooltip_ = module.String(kTrayTip).value_or("").substr(0, kTrayTipLimit);
  Bind(wxEVT_TASKBAR_LEFT_DCLICK, [this](wxTaskBarIconEvent&) { dialog_.Command(kMenuOpen); });
  // Menu items carry the command id minus kMenuItemIdOffset, so adding it back makes Command see
  // the same kMenu values as the double-click does.
  Bind(wxEVT_MENU, [this](wxCommandEvent& event) { dialog_.Command(event.GetId() + kMenuItemIdOffset); });
  if (!SetIcon(TrayIconImage(), Wx(tooltip_))) TRACE(kTraceError, kTraceTray, "Failed to add the tray icon");
}

wxMenu* TrayIcon::CreatePopupMenu() {
  auto* menu = new wxMenu;
  // The menu is built fresh for each right-click, so its check marks follow the setting at that
  // moment.
  const std::uint32_t setting = settings_.Value();
  menu->Append(kMenuOpen - kMenuItemIdOffset, Wx(MenuLabel(module_, kMenuOpen)));
  menu->AppendSeparator();
  menu->AppendCheckItem(kMenuAntiMalware - kMenuItemIdOffset, Wx(MenuLabel(module_, kMenuAntiMalware)))
      ->Check((setting & kNotifyAntiMalware) != 0);
  menu->AppendCheckItem(kMenuWebReputation - kMenuItemIdOffset, Wx(MenuLabel(module_, kMenuWebReputation)))
      ->Check((setting & kNotifyWebReputation) != 0);
  menu->AppendSeparator();
  menu->Append(kMenuExit - kMenuItemIdOffset, Wx(MenuLabel(module_, kMenuExit)));
  return menu;
}

MainDialog::MainDialog(const ResourceModule& module, MainDialogModel& model, NotificationSettings& settings,
                       std::function<void()> on_real_exit)
    : wxDialog(nullptr, kMainDialogId, Wx(module.Label("dialog.129").value_or("")), wxDefaultPosition,
               wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER | wxMINIMIZE_BOX),
      module_(module),
      model_(model),
      settings_(settings),
      on_real_exit_(std::move(on_real_exit)),
      notifications_([this](EventKind kind) { OpenPopup(kind); }, module.Label("dialog.205").value_or("")) {
  SetIcons(ProgramIcons());
  // The controls must exist before LoadChecks, ShowStatus and ShowComponents touch them. The tray
  // icon is created last so its events cannot reach Command before then.
  BuildControls();
  LoadChecks();
  ShowStatus(model_.Status());  // the unknown state until the first status
  ShowComponents(model_.Components());
  Bind(wxEVT_CLOSE_WINDOW, &MainDialog::OnClose, this);
  tray_ = std::make_unique<TrayIcon>(*this, module_, settings_);
}

MainDialog::~MainDialog() {
  // Removes the icon if the dialog is destroyed without passing through OnClose.
  if (tray_) tray_->RemoveIcon();
}

void MainDialog::BuildControls() {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto label = [this](int id) { return Wx(DialogLabel(module_, id)); };
  auto text = [this](std::uint32_t id) { return Wx(module_.String(id).value_or("")); };

  sizer->Add(new wxStaticText(this, wxID_ANY, label(kStatusListId)), 0, wxLEFT | wxTOP, 8);
  status_ = new wxListCtrl(this, kStatusListId, wxDefaultPosition, wxSize(420, 150),
                           wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_HRULES | wxLC_VRULES);
  status_->AssignImageList(StatusImages(), wxIMAGE_LIST_SMALL);
  for (std::uint32_t header : kStatusHeaders) status_->AppendColumn(text(header));
  sizer->Add(status_, 1, wxEXPAND | wxALL, 8);

  auto* relay = new wxPanel(this, kRelayPanelId);
  relay->SetBackgroundColour(kRelayColour);
  auto* relay_sizer = new wxBoxSizer(wxVERTICAL);
  relay_sizer->Add(new wxStaticText(relay, wxID_ANY, label(kRelayPanelId)), 0, wxALL, 4);
  relay_sizer->Add(new wxStaticText(relay, kRelayTextId, label(kRelayTextId)), 0, wxALL, 4);
  relay->SetSizer(relay_sizer);
  // The panel starts hidden; ShowStatus shows it only when the status content asks for the relay
  // panel.
  relay->Hide();
  relay_panel_ = relay;
  sizer->Add(relay, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);

  sizer->Add(new wxStaticText(this, wxID_ANY, label(kComponentListId)), 0, wxLEFT | wxTOP, 8);
  components_ = new wxListCtrl(this, kComponentListId, wxDefaultPosition, wxSize(420, 150),
                               wxLC_REPORT | wxLC_SINGLE_SEL);
  for (std::uint32_t header : kComponentHeaders) components_->AppendColumn(text(header));
  sizer->Add(components_, 1, wxEXPAND | wxALL, 8);

  anti_malware_ = new wxCheckBox(this, kCheckAntiMalware, label(kCheckAntiMalware));
  web_reputation_ = new wxCheckBox(this, kCheckWebReputation, label(kCheckWebReputation));
  sizer->Add(anti_malware_, 0, wxLEFT | wxRIGHT, 8);
  sizer->Add(web_reputation_, 0, wxLEFT | wxRIGHT | wxTOP, 8);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(new wxButton(this, kCommandEvents, label(kCommandEvents)), 0, wxRIGHT, 24);
  buttons->AddStretchSpacer();
  buttons->Add(new wxButton(this, kCommandOk, label(kCommandOk)), 0, wxLEFT, 4);
  buttons->Add(new wxButton(this, kCommandCancel, label(kCommandCancel)), 0, wxLEFT, 4);
  apply_ = new wxButton(this, kCommandApply, label(kCommandApply));
  // A checkbox change enables it, and Apply or Cancel disables it again.
  apply_->Disable();
  buttons->Add(apply_, 0, wxLEFT, 4);
  sizer->Add(buttons, 0, wxEXPAND | wxALL, 8);
  SetSizerAndFit(sizer);
  // Enter and Escape map to the OK and Cancel ids.
  SetAffirmativeId(kCommandOk);
  SetEscapeId(kCommandCancel);

  // Buttons, checkboxes and menu items all dispatch on their window id, so a control's id is also
  // its command id.
  Bind(wxEVT_BUTTON, [this](wxCommandEvent& event) { Command(event.GetId()); });
  Bind(wxEVT_CHECKBOX, [this](wxCommandEvent& event) { Command(event.GetId()); });
  Bind(wxEVT_MENU, [this](wxCommandEvent& event) { Command(event.GetId()); });
}

void MainDialog::ShowStatus(const StatusState& status) {
  StatusViewContent content = StatusRows(status, module_);
  // The whole list is rebuilt each time rather than updated in place.
  status_->DeleteAllItems();
  for (std::size_t i = 0; i < content.rows.size(); ++i) {
    long item = status_->InsertItem(long(i), Wx(content.rows[i].name), content.rows[i].image);
    status_->SetItem(item, 1, Wx(content.rows[i].state));
  }
  SetColumnWidths(status_, module_, kStatusNameWidth);
  // Layout runs only when the panel's visibility changes, because showing or hiding it moves the
  // controls below it.
  if (relay_panel_->IsShown() != content.relay_panel_shown) {
    relay_panel_->Show(content.relay_panel_shown);
    Layout();
  }
}

void MainDialog::ShowComponents(const std::vector<ComponentRecord>& components) {
  std::vector<ComponentRow> rows = ComponentRows(components, module_);
  components_->DeleteAllItems();
  long item = 0;
  // Groups form the outer loop, so rows appear in kComponentGroups order and, within a group, in
  // arrival order. A row whose group is 0 matches no group and is not shown. Example: rows A(2),
  // B(1), C(2) give header 1, B, header 2, A, C.
  for (const ComponentGroup& group : kComponentGroups) {
    bool header_shown = false;
    for (const ComponentRow& row : rows) {
      if (row.group != group.number) continue;
      if (!header_shown) {
        // A header appears only above a group that has rows; it is a bold item with no image and
        // with empty platform and version columns.
        components_->InsertItem(item, Wx(module_.String(group.header_string).value_or("")), -1);
        components_->SetItemFont(item, components_->GetFont().Bold());
        ++item;
        header_shown = true;
      }
      components_->InsertItem(item, Wx(row.name), -1);
      components_->SetItem(item, 1, Wx(row.platform));
      components_->SetItem(item, 2, Wx(row.version));
      ++item;
    }
  }
  SetColumnWidths(components_, module_, kComponentNameWidth);
}

void MainDialog::EventAdded(EventKind kind) {
  // Events are forwarded only to a notification dialog that is open and not waiting for deferred
  // destruction.
  if (notification_ && !notification_->IsBeingDeleted()) notification_->EventAdded(kind);
}

void MainDialog::ShowToast(const AntiMalwareToast& toast) {
  // Nothing is shown when no toast content can be built for the record.
  if (auto content = AntiMalwareToastContent(toast, module_))
    notifications_.ShowToast(EventKind::AntiMalware, content->texts, ToastImagePath(content->image));
}

void MainDialog::ShowToast(const WebReputationToast& toast) {
  if (auto content = WebReputationToastContent(toast, module_))
    notifications_.ShowToast(EventKind::WebReputation, content->texts, ToastImagePath(content->image));
}

void MainDialog::ShowRunningBalloon(const std::string& title, const std::string& text) {
  notifications_.ShowBalloon(title, text);
}

void MainDialog::LoadChecks() {
  const std::uint32_t setting = settings_.Value();
  anti_malware_->SetValue((setting & kNotifyAntiMalware) != 0);
  web_reputation_->SetValue((setting & kNotifyWebReputation) != 0);
}

void MainDialog::Apply() {
  std::uint32_t set = (anti_malware_->GetValue() ? kNotifyAntiMalware : 0) |
                      (web_reputation_->GetValue() ? kNotifyWebReputation : 0);
  // Clearing both bits before setting them leaves every other setting bit unchanged.
  settings_.Change(kNotifyAntiMalware | kNotifyWebReputation, set);
  apply_->Disable();
}

void MainDialog::Command(int id) {
  switch (id) {
    case kCommandOk:
      Apply();
      Hide();
      break;
    case kCommandCancel:
      // Reloading from the setting throws away checkbox changes that were not applied.
      LoadChecks();
      apply_->Disable();
      Hide();
      break;
    case kCheckAntiMalware:
    case kCheckWebReputation: apply_->Enable(); break;
    case kCommandApply: Apply(); break;
    case kCommandEvents: OpenModal(); break;
    case kMenuOpen:
      Show();
      Iconize(false);
      Raise();
      break;
    case kMenuExit: RequestRealExit(); break;
    case kMenuAntiMalware:
    case kMenuWebReputation: {
      // Flips one saved bit at once, then copies the setting to the checkboxes, replacing any
      // checkbox changes that were not applied.
      const std::uint32_t bit = id == kMenuAntiMalware ? kNotifyAntiMalware : kNotifyWebReputation;
      const std::uint32_t now = settings_.Value();
      settings_.Change(bit, (now & bit) ? 0 : bit);
      LoadChecks();
      break;
    }
    default: break;
  }
}

void MainDialog::OpenModal() {
  if (notification_ && !notification_->IsBeingDeleted()) {
    // While a modal events dialog is running, a second request only switches it to the
    // web-reputation view and asks for the user's attention.
    if (notification_->IsModal()) {
      notification_->ShowKind(EventKind::WebReputation);
      notification_->RequestUserAttention();
      return;
    }
    // A modeless popup is replaced by the modal dialog. Destroy of a top-level window is deferred,
    // so the IsBeingDeleted tests elsewhere skip the popup in the meantime.
    notification_->Destroy();
    notification_ = nullptr;
  }
  // The main dialog is shown and raised first, so the modal dialog has a visible parent.
  Command(kMenuOpen);
  auto* dialog = new NotificationDialog(this, model_, module_, std::nullopt);
  notification_ = dialog;
  // Blocks until the modal dialog ends, including when RequestRealExit ends it.
  dialog->ShowModal();
  dialog->Destroy();
  notification_ = nullptr;
  if (real_exit_) {
    // An exit requested during the modal loop is finished here, through the event queue, once the
    // loop has returned.
    CallAfter([this] { Close(true); });
  } else {
    Raise();
  }
}

void MainDialog::OpenPopup(EventKind kind) {
  if (notification_ && !notification_->IsBeingDeleted()) {
    if (notification_->IsModal()) {
      notification_->ShowKind(EventKind::WebReputation);
      notification_->RequestUserAttention();
      return;
    }
    // notification_ is overwritten just below with the new popup.
    notification_->Destroy();
  }
  auto* popup = new NotificationDialog(this, model_, module_, kind);
  notification_ = popup;
  popup->Show();
}

void MainDialog::RequestRealExit() {
  real_exit_ = true;
  if (notification_ && notification_->IsModal()) {
    notification_->EndModal(wxID_CANCEL);  // OpenModal closes once the modal loop is left
    return;
  }
  Close(true);
}

void MainDialog::OnClose(wxCloseEvent& event) {
  // Without a real exit request, closing only hides the dialog, and the program stays in the tray.
  if (!real_exit_) {
    Hide();
    event.Veto();
    return;
  }
  // For a real exit: run the exit callback, remove the tray icon, then destroy any notification
  // dialog and finally this dialog.
  on_real_exit_();
  tray_->RemoveIcon();
  if (notification_) notification_->Destroy();
  Destroy();
}

}  // namespace hya::notifier
