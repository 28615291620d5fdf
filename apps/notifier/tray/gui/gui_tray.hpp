// The windowed tray program (wxWidgets on GTK): the main dialog behind its
// tray icon, fed by the UI client thread through refreshes posted to the UI
// thread (the threads never touch a widget nor wait for the UI thread), the
// view log written as in the headless program, and, in a test build, the
// probe (tray_probe_hook.hpp).
//
// SIGTERM and SIGINT (blocked in every thread) are the close request, taken
// on the UI thread: the real exit, 0. SIGHUP and a lost display end the
// process without it, as a log-off does.
#pragma once

#include <cstdint>
#include <optional>

#include "apps/notifier/common/resources.hpp"
#include "apps/notifier/common/stop.hpp"
#include "apps/notifier/tray/singleton.hpp"
#include "apps/notifier/tray/view_log.hpp"

namespace hya::notifier {

inline constexpr const char* kHeadlessVariable = "HYA_NOTIFIER_HEADLESS";

// True when the tray program is to have windows: a display (DISPLAY or
// WAYLAND_DISPLAY) and HYA_NOTIFIER_HEADLESS not "1".
bool WindowedTrayWanted();

// Runs the windowed tray until the real exit: its exit code; nothing when
// GTK cannot be started (the caller may run headless instead).
std::optional<std::uint32_t> RunWindowedTray(const ResourceModule& module, ViewLogView& log_view,
                                             CurrentMainDialog& current, StopFlag& stop);

}  // namespace hya::notifier
