/*
 * Answers probe requests by reading the tray program's wxWidgets windows and by injecting events
 * into them. AnswerProbe dispatches on "cmd". "dump" walks every live top-level window and its
 * controls into one snapshot, together with the tray icon, the sent notifications and the work
 * area. The other commands find a target through FindControl or Windows and queue an event or a
 * CallAfter on it rather than acting directly. The reply is then returned at once, before any
 * modal loop the action opens. Ok and Failure give the common {"ok":...} and
 * {"ok":false,"error":...} shapes.
 */
#include "apps/notifier/tray/gui/test/gui_probe_requests.hpp"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/display.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/stattext.h>
#include <wx/toplevel.h>

namespace hya::notifier {

namespace {

std::string Utf8(const wxString& text) { return text.utf8_string(); }

// The numbers go into a nested "rect" member. Dump passes the object it made as "workArea", so the
// work area appears as workArea.rect.
void AddRect(cJSON* object, const wxRect& rect) {
  cJSON* r = cJSON_AddObjectToObject(object, "rect");
  cJSON_AddNumberToObject(r, "x", rect.x);
  cJSON_AddNumberToObject(r, "y", rect.y);
  cJSON_AddNumberToObject(r, "width", rect.width);
  cJSON_AddNumberToObject(r, "height", rect.height);
}

// Columns are read with only the text mask. Each row lists one cell per column and its image
// index.
cJSON* ListJson(wxListCtrl* list) {
  cJSON* object = cJSON_CreateObject();
  cJSON* columns = cJSON_AddArrayToObject(object, "columns");
  for (int c = 0; c < list->GetColumnCount(); ++c) {
    wxListItem column;
    column.SetMask(wxLIST_MASK_TEXT);
    list->GetColumn(c, column);
    cJSON_AddItemToArray(columns, cJSON_CreateString(Utf8(column.GetText()).c_str()));
  }
  cJSON_AddNumberToObject(object, "sortColumn", list->GetSortIndicator());
  cJSON_AddBoolToObject(object, "sortAscending", list->IsAscendingSortIndicator());
  cJSON* rows = cJSON_AddArrayToObject(object, "rows");
  for (long row = 0; row < list->GetItemCount(); ++row) {
    cJSON* r = cJSON_CreateObject();
    cJSON* cells = cJSON_AddArrayToObject(r, "cells");
    for (int c = 0; c < list->GetColumnCount(); ++c)
      cJSON_AddItemToArray(cells, cJSON_CreateString(Utf8(list->GetItemText(row, c)).c_str()));
    wxListItem item;
    item.SetId(row);
    // The mask asks GetItem to fill only the image index, since cell texts come from GetItemText.
    item.SetMask(wxLIST_MASK_IMAGE);
    list->GetItem(item);
    cJSON_AddNumberToObject(r, "image", item.GetImage());
    cJSON_AddItemToArray(rows, r);
  }
  return object;
}

// The controls under window that have ids of their own, as the widgets show them.
void AddControls(cJSON* controls, wxWindow* window) {
  for (wxWindow* child : window->GetChildren()) {
    // Top-level children such as dialogs parented here are skipped because Windows lists each of
    // them on its own.
    if (child->IsTopLevel()) continue;
    // Ids of 0 or below, such as the negative ones wxWidgets assigns automatically, are left out.
    // Ids inside the stock range from wxID_LOWEST to wxID_HIGHEST are also left out.
    if (child->GetId() > 0 && (child->GetId() < wxID_LOWEST || child->GetId() > wxID_HIGHEST)) {
      cJSON* control = cJSON_CreateObject();
      cJSON_AddNumberToObject(control, "id", child->GetId());
      cJSON_AddBoolToObject(control, "shown", child->IsShown());
      cJSON_AddBoolToObject(control, "enabled", child->IsEnabled());
      if (auto* list = dynamic_cast<wxListCtrl*>(child)) {
        cJSON_AddStringToObject(control, "type", "list");
        cJSON_AddItemToObject(control, "list", ListJson(list));
      } else if (auto* tabs = dynamic_cast<wxNotebook*>(child)) {
        cJSON_AddStringToObject(control, "type", "tabs");
        cJSON_AddNumberToObject(control, "selection", tabs->GetSelection());
        cJSON* pages = cJSON_AddArrayToObject(control, "tabs");
        for (std::size_t p = 0; p < tabs->GetPageCount(); ++p) {
          cJSON* page = cJSON_CreateObject();
          cJSON_AddStringToObject(page, "label", Utf8(tabs->GetPageText(p)).c_str());
          cJSON_AddNumberToObject(page, "image", tabs->GetPageImage(p));
          cJSON_AddItemToArray(pages, page);
        }
      } else if (auto* check = dynamic_cast<wxCheckBox*>(child)) {
        cJSON_AddStringToObject(control, "type", "check");
        cJSON_AddStringToObject(control, "label", Utf8(check->GetLabel()).c_str());
        cJSON_AddBoolToObject(control, "checked", check->GetValue());
      } else {
        // Any control that is not a list, notebook or check box is reported as "button" if it is a
        // wxButton and as "static" otherwise, with its label.
        cJSON_AddStringToObject(control, "type", dynamic_cast<wxButton*>(child) ? "button" : "static");
        cJSON_AddStringToObject(control, "label", Utf8(child->GetLabel()).c_str());
      }
      cJSON_AddItemToArray(controls, control);
    }
    // The recursion also runs through children without ids of their own, so controls inside panels
    // and notebook pages appear in one flat array.
    AddControls(controls, child);
  }
}

// wxTopLevelWindows holds windows in creation order, which FindControl walks backwards to prefer
// the newest. Windows already being deleted are neither dumped nor targeted.
std::vector<wxTopLevelWindow*> Windows() {
  std::vector<wxTopLevelWindow*> windows;
  for (wxWindow* window : wxTopLevelWindows) {
    auto* top = dynamic_cast<wxTopLevelWindow*>(window);
    if (top && !top->IsBeingDeleted()) windows.push_back(top);
  }
  return windows;
}

Json Dump(MainDialog& dialog) {
  Json reply(cJSON_CreateObject());
  cJSON_AddBoolToObject(reply.get(), "ok", true);
  cJSON* windows = cJSON_AddArrayToObject(reply.get(), "windows");
  for (wxTopLevelWindow* top : Windows()) {
    cJSON* w = cJSON_CreateObject();
    cJSON_AddNumberToObject(w, "id", top->GetId());
    cJSON_AddStringToObject(w, "title", Utf8(top->GetTitle()).c_str());
    cJSON_AddBoolToObject(w, "shown", top->IsShown());
    cJSON_AddBoolToObject(w, "topmost", top->HasFlag(wxSTAY_ON_TOP));
    auto* modal = dynamic_cast<wxDialog*>(top);
    // "modal" is true only for a wxDialog that is running ShowModal now.
    cJSON_AddBoolToObject(w, "modal", modal && modal->IsModal());
    AddRect(w, top->GetScreenRect());
    AddControls(cJSON_AddArrayToObject(w, "controls"), top);
    cJSON_AddItemToArray(windows, w);
  }
  cJSON* tray = cJSON_AddObjectToObject(reply.get(), "tray");
  cJSON_AddBoolToObject(tray, "installed", dialog.Tray().IsIconInstalled());
  cJSON_AddStringToObject(tray, "tooltip", dialog.Tray().Tooltip().c_str());
  cJSON* sent = cJSON_AddArrayToObject(reply.get(), "notifications");
  for (const SentNotification& n : dialog.Notifications().Sent()) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "title", n.title.c_str());
    cJSON_AddStringToObject(item, "body", n.body.c_str());
    cJSON_AddStringToObject(item, "image", n.image.c_str());
    cJSON* actions = cJSON_AddArrayToObject(item, "actions");
    for (const std::string& a : n.actions) cJSON_AddItemToArray(actions, cJSON_CreateString(a.c_str()));
    cJSON_AddBoolToObject(item, "shown", n.shown);
    cJSON_AddStringToObject(item, "state", n.state.c_str());
    cJSON_AddItemToArray(sent, item);
  }
  // When the dialog is on no display, wxNOT_FOUND falls back to display 0.
  const int display = wxDisplay::GetFromWindow(&dialog);
  AddRect(cJSON_AddObjectToObject(reply.get(), "workArea"),
          wxDisplay(display == wxNOT_FOUND ? 0u : unsigned(display)).GetClientArea());
  return reply;
}

Json Ok() {
  Json reply(cJSON_CreateObject());
  cJSON_AddBoolToObject(reply.get(), "ok", true);
  return reply;
}

Json Failure(const char* error) {
  Json reply(cJSON_CreateObject());
  cJSON_AddBoolToObject(reply.get(), "ok", false);
  cJSON_AddStringToObject(reply.get(), "error", error);
  return reply;
}

// The control id in the request's window (or, without one, the newest shown
// window that has it, then any).
wxWindow* FindControl(const cJSON* request, int id) {
  // With "window" given, only windows with that id are searched, and both passes do the same
  // search. Without it, pass 0 tries shown windows newest first and pass 1 tries all windows
  // newest first. For example, if id 7 is in a newer hidden window and an older shown one, the
  // shown one wins.
  const std::int64_t window_id = JsonInt(request, "window", -1);
  auto windows = Windows();
  for (int pass = 0; pass < 2; ++pass) {
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
      wxTopLevelWindow* top = *it;
      if (window_id >= 0 ? top->GetId() != window_id : pass == 0 && !top->IsShown()) continue;
      if (wxWindow* control = top->FindWindow(id)) return control;
    }
  }
  return nullptr;
}

void Queue(wxWindow* target, wxEvent& event) {
  // QueueEvent takes ownership of a heap copy, so the caller's stack event can be passed. The
  // event object lets handlers that call GetEventObject see the control.
  event.SetEventObject(target);
  target->GetEventHandler()->QueueEvent(event.Clone());
}

Json Command(const cJSON* request, MainDialog& dialog) {
  const int id = int(JsonInt(request, "id"));
  wxWindow* control = FindControl(request, id);
  if (auto* check = dynamic_cast<wxCheckBox*>(control)) {
    // SetValue sends no event, so the mark is flipped as a click would flip it, and the new state
    // travels in the queued event's int.
    check->SetValue(!check->GetValue());
    wxCommandEvent event(wxEVT_CHECKBOX, id);
    event.SetInt(check->GetValue() ? 1 : 0);
    Queue(check, event);
  } else if (auto* button = dynamic_cast<wxButton*>(control)) {
    wxCommandEvent event(wxEVT_BUTTON, id);
    Queue(button, event);
  } else {
    // Anything not a check box or button is taken as a tray menu command, including an id found
    // nowhere. TrayMenu reports menu ids raised by kMenuItemIdOffset, so that offset is taken off
    // here. For example, item 3 is reported as 3 + kMenuItemIdOffset and comes back as 3.
    wxCommandEvent event(wxEVT_MENU, id - kMenuItemIdOffset);
    dialog.Tray().QueueEvent(event.Clone());  // as the tray menu's item sends it
  }
  return Ok();
}

Json TrayMenu(MainDialog& dialog) {
  Json reply = Ok();
  // The menu is built only to be read and is freed by the unique_ptr without being shown.
  std::unique_ptr<wxMenu> menu(dialog.Tray().CreatePopupMenu());
  cJSON* items = cJSON_AddArrayToObject(reply.get(), "menu");
  for (wxMenuItem* item : menu->GetMenuItems()) {
    if (item->IsSeparator()) continue;
    cJSON* i = cJSON_CreateObject();
    cJSON_AddNumberToObject(i, "id", item->GetId() + kMenuItemIdOffset);
    cJSON_AddStringToObject(i, "label", Utf8(item->GetItemLabelText()).c_str());
    if (item->IsCheckable()) cJSON_AddBoolToObject(i, "checked", item->IsChecked());
    cJSON_AddItemToArray(items, i);
  }
  return reply;
}

Json ListEvent(const cJSON* request, wxEventType type) {
  const int id = int(JsonInt(request, "control"));
  auto* list = dynamic_cast<wxListCtrl*>(FindControl(request, id));
  if (!list) return Failure("no such list");
  wxListEvent event(type, id);
  // A column click carries the column number, and item activation carries the row index.
  if (type == wxEVT_LIST_COL_CLICK) {
    event.SetColumn(int(JsonInt(request, "column")));
  } else {
    event.SetIndex(long(JsonInt(request, "row")));
  }
  Queue(list, event);
  return Ok();
}

}  // namespace

Json AnswerProbe(const cJSON* request, MainDialog& dialog) {
  const std::string cmd = JsonString(request, "cmd");
  if (cmd == "dump") return Dump(dialog);
  if (cmd == "command") return Command(request, dialog);
  if (cmd == "tray") {
    if (JsonString(request, "button") == "right") return TrayMenu(dialog);
    // Any "button" value other than "right" is injected as a left double-click event on the tray
    // icon.
    wxTaskBarIconEvent event(wxEVT_TASKBAR_LEFT_DCLICK, &dialog.Tray());
    dialog.Tray().QueueEvent(event.Clone());
    return Ok();
  }
  if (cmd == "notification") {
    const auto& sent = dialog.Notifications().Sent();
    if (sent.empty()) return Failure("no notification");
    // The index defaults to the last notification; with three sent it is 2. A negative index
    // converts to a huge size_t and fails the range check below.
    const std::size_t index = std::size_t(JsonInt(request, "index", std::int64_t(sent.size()) - 1));
    if (index >= sent.size()) return Failure("no such notification");
    const bool action = JsonString(request, "what", "action") == "action";
    // Activate or Close runs later on the UI thread, so anything it opens cannot hold up the
    // reply.
    wxTheApp->CallAfter([&dialog, index, action] {
      if (action) {
        dialog.Notifications().Activate(index);
      } else {
        dialog.Notifications().Close(index);
      }
    });
    return Ok();
  }
  if (cmd == "list-dclick") return ListEvent(request, wxEVT_LIST_ITEM_ACTIVATED);
  if (cmd == "column") return ListEvent(request, wxEVT_LIST_COL_CLICK);
  if (cmd == "tab") {
    // Tabs are looked up by the fixed kNotificationTabsId, so only that notebook can be switched.
    wxWindow* control = FindControl(request, kNotificationTabsId);
    auto* tabs = dynamic_cast<wxNotebook*>(control);
    if (!tabs) return Failure("no tabs");
    const auto index = std::size_t(JsonInt(request, "index"));
    if (index >= tabs->GetPageCount()) return Failure("no such tab");
    // SetSelection sends page-change events, so it is deferred until after the reply.
    tabs->CallAfter([tabs, index] { tabs->SetSelection(index); });
    return Ok();
  }
  if (cmd == "close") {
    for (wxTopLevelWindow* top : Windows()) {
      // Only the first live window with a matching id is closed. Close sends a close event, which
      // the window's handler may still veto.
      if (top->GetId() != JsonInt(request, "window", -1)) continue;
      top->CallAfter([top] { top->Close(); });
      return Ok();
    }
    return Failure("no such window");
  }
  return Failure("unknown request");
}

}  // namespace hya::notifier
