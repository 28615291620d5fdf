// The notification dialog (window id 205): the recent anti-malware and
// web-reputation events of the main dialog's model, newest first, one list
// (control 1016) under the tabs (control 1019) and the caption (control 1008,
// bold: string 131 for anti-malware, 133 for web reputation).
//
// Full: both tabs (200 anti-malware, 201 web reputation), starting on the
// first; shown modal by its owner. Popup: one tab for one kind, at the
// bottom-right corner of the work area, always on top, modeless; OK hides
// it, closing destroys it.
//
// A column header click sorts by that column (the same column again
// reverses, a new one sorts ascending; the time column by the events' time,
// the others by their text), with the sort arrow on that column. A double
// click on an anti-malware row opens the malware encyclopedia's page of its
// detection in the default browser. UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <wx/dialog.h>

#include "apps/notifier/common/resources.hpp"
#include "apps/notifier/tray/main_model.hpp"

class wxListCtrl;
class wxListEvent;
class wxNotebook;
class wxStaticText;

namespace hya::notifier {

inline constexpr int kNotificationDialogId = 205;
inline constexpr int kNotificationTabsId = 1019;

class NotificationDialog final : public wxDialog {
 public:
  // popup: the one kind a popup shows; none for the full dialog.
  NotificationDialog(wxWindow* owner, const MainDialogModel& model, const ResourceModule& module,
                     std::optional<EventKind> popup);

  bool IsPopup() const { return popup_.has_value(); }
  EventKind ShownKind() const { return kind_; }
  // Switches to a kind's tab (the full dialog) and refills.
  void ShowKind(EventKind kind);
  // A new event of the model: added at the top when its kind is shown.
  void EventAdded(EventKind kind);

 private:
  struct Row {
    std::int64_t time = 0;
    std::vector<std::string> cells;
  };
  void BuildColumns();
  void Fill();
  void ShowRows();
  void SortRows();
  void OnColumnClick(wxListEvent& event);
  void OnActivated(wxListEvent& event);
  void OnPageChanged();

  const MainDialogModel& model_;
  const ResourceModule& module_;
  const std::optional<EventKind> popup_;
  EventKind kind_;
  std::vector<Row> rows_;
  int sort_column_ = -1;
  bool sort_ascending_ = true;
  wxStaticText* caption_ = nullptr;
  wxNotebook* tabs_ = nullptr;
  wxListCtrl* list_ = nullptr;
};

}  // namespace hya::notifier
