// The probe's requests against the windows of the tray program (UI thread):
//
//   {"cmd":"dump"}  every top-level window (template id, title, shown,
//                   rectangle, its controls as the widgets show them: labels,
//                   check marks, list columns and rows with image index, tabs),
//                   the tray icon, the notifications sent, the work area
//   {"cmd":"command","id":N[,"window":W]}      a button, check box or menu command
//   {"cmd":"tray","button":"left"|"right"}     left: the icon's activation;
//                                              right: the menu it would pop up
//   {"cmd":"notification","index":I,"what":"action"|"close"}  (index: default the last)
//   {"cmd":"list-dclick","control":C,"row":R[,"window":W]}
//   {"cmd":"column","control":C,"column":N[,"window":W]}
//   {"cmd":"tab","index":I[,"window":W]}
//   {"cmd":"close","window":W}
//
// Every injection is queued as the widget's own event and answered at once
// with {"ok":true}, so that a modal loop it opens never holds the answer; an
// unknown window or control gives {"ok":false,"error":...}.
#pragma once

#include "apps/notifier/common/json.hpp"
#include "apps/notifier/tray/gui/gui_main_dialog.hpp"

namespace hya::notifier {

Json AnswerProbe(const cJSON* request, MainDialog& dialog);

}  // namespace hya::notifier
