// The windowed tray program's pictures, drawn rather than loaded: the
// program icon (windows and the tray), the status view's images (0 on, 1 on
// through a dependency, 2 driver offline, 3 off or unknown, 4 not available,
// 5 agent, 6 virtual appliance, 7 relay, 8 scanner) and the notification
// dialog's tab images (0 anti-malware, 1 web reputation). 16-pixel images.
#pragma once

#include <wx/iconbndl.h>
#include <wx/imaglist.h>

namespace hya::notifier {

wxIconBundle ProgramIcons();
wxIcon TrayIconImage();
// New image lists, for AssignImageList.
wxImageList* StatusImages();
wxImageList* EventKindImages();

}  // namespace hya::notifier
