/*
 * Shows the model's recent events of one kind in a report list, rebuilt from rows_, which keeps
 * each row's cell texts beside its event's time. The notebook serves only as a strip of tabs over
 * empty panels. The constructor, a tab change or ShowKind sets kind_ and calls Fill, which
 * rebuilds the columns and rows_ from the model. ShowRows then pushes rows_ into the list. Sorting
 * reorders rows_ in place, and EventAdded puts one row on top without a refill, so the list always
 * shows whatever order rows_ holds.
 */
#include "apps/notifier/tray/gui/gui_notification_dialog.hpp"

#include <algorithm>

#include <wx/button.h>
#include <wx/display.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include "apps/notifier/common/debug_trace.hpp"
#include "apps/notifier/tray/event_rows.hpp"
#include "apps/notifier/tray/gui/gui_images.hpp"

namespace hya::notifier {

namespace {

constexpr int kCaptionId = 1008;
constexpr int kListId = 1016;
constexpr int kOkId = 1;
constexpr std::uint32_t kAntiMalwareTitle = 131;
constexpr std::uint32_t kWebReputationTitle = 133;
constexpr std::uint32_t kAntiMalwareTab = 200;
constexpr std::uint32_t kWebReputationTab = 201;
constexpr std::uint32_t kAntiMalwareResourceWidth = 220;
constexpr std::uint32_t kWebReputationAddressWidth = 219;

wxString Wx(const std::string& text) { return wxString::FromUTF8(text); }

// A missing string shows as an empty label rather than failing.
std::string Text(const ResourceModule& module, std::uint32_t id) { return module.String(id).value_or(""); }

// A width string: a positive number of pixels, or nothing (automatic).
std::optional<int> WidthOf(const ResourceModule& module, std::uint32_t id) {
  auto text = module.String(id);
  if (!text) return std::nullopt;
  // atoi gives 0 for text that is not a number, so "abc", "0" and "-5" all leave the column width
  // automatic, while "180" gives 180 pixels.
  int width = std::atoi(text->c_str());
  return width > 0 ? std::optional<int>(width) : std::nullopt;
}

// Also serves as the image index in EventKindImages, and as the tab index of the full dialog,
// where the anti-malware tab is added first.
int TabOf(EventKind kind) { return kind == EventKind::AntiMalware ? 0 : 1; }

}  // namespace

// Only a popup stays on top of other windows; the full dialog does not.
NotificationDialog::NotificationDialog(wxWindow* owner, const MainDialogModel& model, const ResourceModule& module,
                                       std::optional<EventKind> popup)
    : wxDialog(owner, kNotificationDialogId, Wx(module.Label("dialog.205").value_or("")), wxDefaultPosition,
               wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER | (popup ? wxSTAY_ON_TOP : 0)),
      model_(model),
      module_(module),
      popup_(popup),
      kind_(popup.value_or(EventKind::AntiMalware)) {
  SetIcons(ProgramIcons());
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  caption_ = new wxStaticText(this, kCaptionId, "");
  caption_->SetFont(caption_->GetFont().Bold());
  sizer->Add(caption_, 0, wxALL, 8);

  tabs_ = new wxNotebook(this, kNotificationTabsId);
  tabs_->AssignImageList(EventKindImages());
  auto add_tab = [this](EventKind kind) {
    std::uint32_t label = kind == EventKind::AntiMalware ? kAntiMalwareTab : kWebReputationTab;
    // Each page is an empty panel one pixel high, because the shared list below holds the content
    // and the notebook only shows the tabs. In a popup the single tab sits at index 0 but still
    // takes the image of its kind.
    tabs_->AddPage(new wxPanel(tabs_, wxID_ANY, wxDefaultPosition, wxSize(-1, 1)), Wx(Text(module_, label)), false,
                   TabOf(kind));
  };
  if (popup_) {
    add_tab(*popup_);
  } else {
    add_tab(EventKind::AntiMalware);
    add_tab(EventKind::WebReputation);
  }
  // ChangeSelection sends no page-changed event, so kind_ keeps its initial value until Fill below
  // reads it.
  tabs_->ChangeSelection(0);
  sizer->Add(tabs_, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);

  list_ = new wxListCtrl(this, kListId, wxDefaultPosition, wxSize(640, popup_ ? 160 : 360),
                         wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_HRULES);
  sizer->Add(list_, 1, wxEXPAND | wxLEFT | wxRIGHT, 8);
  auto* ok = new wxButton(this, kOkId, Wx(module.Label("dialog.205.1").value_or("OK")));
  sizer->Add(ok, 0, wxALIGN_RIGHT | wxALL, 8);
  SetSizerAndFit(sizer);
  SetAffirmativeId(kOkId);
  // The Escape key does not close the dialog; only OK or the window's close does.
  SetEscapeId(wxID_NONE);

  list_->Bind(wxEVT_LIST_COL_CLICK, &NotificationDialog::OnColumnClick, this);
  list_->Bind(wxEVT_LIST_ITEM_ACTIVATED, &NotificationDialog::OnActivated, this);
  tabs_->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, [this](wxBookCtrlEvent&) { OnPageChanged(); });
  ok->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
    // A popup is modeless, so OK only hides it and it can be shown again; the full dialog ends its
    // modal loop instead.
    if (IsModal()) {
      EndModal(kOkId);
    } else {
      Hide();
    }
  });
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) {
    if (IsModal()) {
      EndModal(wxID_CANCEL);
    } else {
      // A modeless popup is destroyed on close, and the owner's weak reference then reads null.
      Destroy();
    }
  });

  Fill();
  if (popup_) {
    // A window that lies on no display falls back to the first display.
    wxRect area = wxDisplay(wxDisplay::GetFromWindow(owner) == wxNOT_FOUND ? 0u
                                                                           : unsigned(wxDisplay::GetFromWindow(owner)))
                      .GetClientArea();
    // Puts the popup against the work area's bottom-right corner. For an area spanning x 0 to 1919
    // and a dialog 400 wide, x is 1919 + 1 − 400 = 1520.
    Move(area.GetRight() + 1 - GetSize().GetWidth(), area.GetBottom() + 1 - GetSize().GetHeight());
  }
}

void NotificationDialog::ShowKind(EventKind kind) {
  // A popup's single tab and kind never change.
  if (popup_) return;
  tabs_->ChangeSelection(TabOf(kind));
  // This call is needed because ChangeSelection sends no page-changed event.
  OnPageChanged();
}

void NotificationDialog::OnPageChanged() {
  // Any tab switch drops the sort, so the new kind shows in the order Fill builds.
  if (!popup_) kind_ = tabs_->GetSelection() == 1 ? EventKind::WebReputation : EventKind::AntiMalware;
  sort_column_ = -1;
  sort_ascending_ = true;
  Fill();
}

void NotificationDialog::BuildColumns() {
  // ClearAll removes both items and columns, so the headers always match kind_.
  list_->ClearAll();
  const bool am = kind_ == EventKind::AntiMalware;
  std::vector<std::uint32_t> headers =
      am ? std::vector<std::uint32_t>(kAntiMalwareHeaderStrings.begin(), kAntiMalwareHeaderStrings.end())
         : std::vector<std::uint32_t>(kWebReputationHeaderStrings.begin(), kWebReputationHeaderStrings.end());
  for (std::uint32_t header : headers) list_->AppendColumn(Wx(Text(module_, header)));
  caption_->SetLabel(Wx(Text(module_, am ? kAntiMalwareTitle : kWebReputationTitle)));
}

void NotificationDialog::Fill() {
  BuildColumns();
  rows_.clear();
  if (kind_ == EventKind::AntiMalware) {
    auto events = model_.AntiMalwareEvents();
    auto rows = AntiMalwareRows(events, module_);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      // Row i is paired with the time of the i-th event counted from the back, the newest for row
      // 0. The time sort therefore compares the model's raw time, not the formatted cell.
      rows_.push_back({events[events.size() - 1 - i].time,
                       {r.time, r.malware, r.resource, r.scan_type, r.result, r.target, r.target_type}});
    }
  } else {
    auto events = model_.WebReputationEvents();
    auto rows = WebReputationRows(events, module_);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      rows_.push_back({events[events.size() - 1 - i].time, {r.time, r.risk_level, r.address}});
    }
  }
  ShowRows();
}

void NotificationDialog::EventAdded(EventKind kind) {
  // An event of a kind not on show is skipped here; it appears at the next Fill.
  if (kind != kind_) return;
  // The newest event goes on top, whatever the order of the others.
  if (kind == EventKind::AntiMalware) {
    auto events = model_.AntiMalwareEvents();
    if (events.empty()) return;
    // Only the model's last event is taken, so each call stands for exactly one new event.
    auto r = AntiMalwareRowOf(events.back(), module_);
    rows_.insert(rows_.begin(), {events.back().time,
                                 {r.time, r.malware, r.resource, r.scan_type, r.result, r.target, r.target_type}});
  } else {
    auto events = model_.WebReputationEvents();
    if (events.empty()) return;
    auto r = WebReputationRowOf(events.back(), module_);
    rows_.insert(rows_.begin(), {events.back().time, {r.time, r.risk_level, r.address}});
  }
  // Trims from the bottom, so when a sort is active the dropped rows need not be the oldest.
  if (rows_.size() > kEventViewRowLimit) rows_.resize(kEventViewRowLimit);
  ShowRows();
}

void NotificationDialog::ShowRows() {
  // Freeze stops repainting while every item is deleted and inserted again.
  list_->Freeze();
  list_->DeleteAllItems();
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    long item = list_->InsertItem(long(i), Wx(rows_[i].cells[0]));
    for (std::size_t c = 1; c < rows_[i].cells.size(); ++c) list_->SetItem(item, long(c), Wx(rows_[i].cells[c]));
  }
  const int columns = list_->GetColumnCount();
  // Each column fits the wider of its header and its contents.
  for (int c = 0; c < columns; ++c) list_->SetColumnWidth(c, wxLIST_AUTOSIZE_USEHEADER);
  // With no rows, the configured width for column 2 is not applied and that column keeps its
  // header width.
  if (!rows_.empty()) {
    const bool am = kind_ == EventKind::AntiMalware;
    if (auto width = WidthOf(module_, am ? kAntiMalwareResourceWidth : kWebReputationAddressWidth))
      list_->SetColumnWidth(2, *width);
  }
  // sort_column_ is -1 when the list is unsorted, at start and after a tab change.
  if (sort_column_ >= 0) {
    list_->ShowSortIndicator(sort_column_, sort_ascending_);
  } else {
    list_->RemoveSortIndicator();
  }
  list_->Thaw();
}

void NotificationDialog::SortRows() {
  const int column = sort_column_;
  const bool ascending = sort_ascending_;
  // The sort is stable, so rows that are equal in the sort column keep their previous relative
  // order.
  std::stable_sort(rows_.begin(), rows_.end(), [column, ascending](const Row& a, const Row& b) {
    // The time column compares the stored event times. Other columns compare the cell text byte by
    // byte, so "10" sorts before "9".
    if (column == 0) return ascending ? a.time < b.time : b.time < a.time;
    return ascending ? a.cells[column] < b.cells[column] : b.cells[column] < a.cells[column];
  });
}

void NotificationDialog::OnColumnClick(wxListEvent& event) {
  const int column = event.GetColumn();
  // Ignores clicks outside the columns, which report a column outside the valid range.
  if (column < 0 || column >= list_->GetColumnCount()) return;
  // Clicking column 2 sorts it ascending, clicking it again sorts it descending, and a third click
  // sorts it ascending. Clicking column 1 after that starts ascending.
  sort_ascending_ = column == sort_column_ ? !sort_ascending_ : true;
  sort_column_ = column;
  SortRows();
  ShowRows();
}

void NotificationDialog::OnActivated(wxListEvent& event) {
  // Only anti-malware rows lead to a page; double clicks on web-reputation rows do nothing.
  if (kind_ != EventKind::AntiMalware) return;
  const long row = event.GetIndex();
  if (row < 0 || row >= long(rows_.size())) return;
  // Cell 1 holds the malware name, as Fill orders the cells.
  std::string address = EncyclopediaAddress(rows_[row].cells[1], module_);
  // An empty address means no page can be built, so nothing opens.
  if (address.empty()) return;
  if (!wxLaunchDefaultBrowser(Wx(address)))
    TRACE(kTraceError, kTraceTray, "Failed to open the malware encyclopedia [%s]", address);
}

}  // namespace hya::notifier
