// The start-menu shortcut that desktop notifications need: a desktop entry
// named after the toasts' application identity, "Quillon.Halyard.Notifier",
// that starts this program. The user's is
// $XDG_DATA_HOME/applications/Quillon.Halyard.Notifier.desktop
// (~/.local/share when XDG_DATA_HOME is not set); the machine's is written to
// the path the agent's installer left in "NotifierSCLocation".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hya::notifier {

inline constexpr std::string_view kToastAppId = "Quillon.Halyard.Notifier";

// The entry's text for a program path; nothing when the path holds a control
// character (a line end would add keys of its own).
std::optional<std::string> DesktopEntryText(std::string_view program_path);

// Writes the entry for the running program at path (folders made as needed,
// the file replaced whole): 0 or a code.
std::uint32_t CreateToastShortcut(const std::string& path);

// The user's entry path; nothing when neither XDG_DATA_HOME nor HOME is set.
std::optional<std::string> UserToastShortcutPath();

// "-addmetrosc": the user's entry, made once: 0, or 87 without a path.
std::uint32_t AddUserToastShortcut();

}  // namespace hya::notifier
