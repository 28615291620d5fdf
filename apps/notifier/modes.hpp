// The program's modes: one command-line argument equal to a mode word, in
// letter case and all; anything else (none, two, "-Service", "-service ")
// starts the tray program. "-h" and "--help" ask for the usage text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace hya::notifier {

enum class Mode { Tray, Service, Install, Delete, DebugService, UnregisterSecurityCenter, AddToastShortcut, Help };

Mode ModeOf(const std::vector<std::string_view>& args);  // args without the program name
std::string_view ModeWord(Mode mode);                     // "-service" ...; "" for the tray

// What -h and --help print on standard output.
std::string_view UsageText();
// What "-service" says on standard error when no service manager started it.
std::string_view NotUnderServiceManagerText();

// The exit status of a code: the code, 255 when larger.
int ExitStatusOf(std::uint32_t code);

}  // namespace hya::notifier
