// The tray program: one per user and desktop session. It keeps the main
// dialog's model fed by the UI client thread and shows it through its views;
// with a display it has windows (gui_tray.hpp), otherwise only the headless
// views; the view log (HYA_NOTIFIER_VIEWLOG) is written either way.
// SIGTERM and SIGINT are the close request of the hidden control dialog: the
// program really exits, with 0.
#pragma once

#include <cstdint>

#include "apps/notifier/common/resources.hpp"

namespace hya::notifier {

// WindowsUIMain: the tray program's life; the exit code. module: the language
// module, or null when none could be loaded (no main dialog can be made then).
std::uint32_t WindowsUIMain(const ResourceModule* module);

}  // namespace hya::notifier
