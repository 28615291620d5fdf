/*
 * Turns the single command-line argument into a Mode through the kModes table and turns a mode
 * back into its word for error messages. It also holds the usage text, the text for a service
 * started outside the service manager, and the clamp from a result code to an exit status.
 */
#include "apps/notifier/modes.hpp"

#include <cstdint>

namespace hya::notifier {

namespace {

struct ModeName {
  Mode mode;
  std::string_view word;
};
// The order matters to ModeWord, which returns the first match: Mode::Help gives "-h", never
// "--help". Mode::Tray has no row.
constexpr ModeName kModes[] = {
    {Mode::Service, "-service"},  {Mode::Install, "-install"},
    {Mode::Delete, "-delete"},    {Mode::DebugService, "-dbgsvc"},
    {Mode::UnregisterSecurityCenter, "-unregwsc"}, {Mode::AddToastShortcut, "-addmetrosc"},
    {Mode::Help, "-h"},           {Mode::Help, "--help"},
};

}  // namespace

Mode ModeOf(const std::vector<std::string_view>& args) {
  // Any count other than one means the tray, for example no arguments or "-service x". A single
  // argument is compared exactly, so "-Service" also falls through to Tray.
  if (args.size() != 1) return Mode::Tray;
  for (const auto& m : kModes)
    if (args[0] == m.word) return m.mode;
  return Mode::Tray;
}

std::string_view ModeWord(Mode mode) {
  for (const auto& m : kModes)
    if (m.mode == mode) return m.word;
  // An empty view is returned only for a mode with no row, which is Mode::Tray.
  return {};
}

std::string_view UsageText() {
  return "usage: notifier [MODE]\n"
         "\n"
         "Without a mode, or with any other command line, the tray program of the\n"
         "user's desktop session starts. A mode is one argument, written exactly so:\n"
         "  -service     the notifier service, as the service manager starts it\n"
         "               (systemctl start hy_svc_notifier)\n"
         "  -dbgsvc      the service in the foreground, until SIGTERM or SIGINT\n"
         "  -install     install the service hy_svc_notifier and start it\n"
         "  -delete      stop the service and delete it\n"
         "  -unregwsc    remove the anti-malware products from the Security Center\n"
         "  -addmetrosc  create the shortcut that desktop notifications need\n"
         "  -h, --help   print this text\n";
}

std::string_view NotUnderServiceManagerText() {
  return "notifier: -service runs only under the service manager (systemctl start hy_svc_notifier); "
         "to run the service in the foreground use: notifier -dbgsvc\n";
}

// Exit statuses hold only 0 to 255, so a result code such as kWscPending (0x8000000A) comes out as
// 255 and 3 stays 3.
int ExitStatusOf(std::uint32_t code) { return code > 255 ? 255 : static_cast<int>(code); }

}  // namespace hya::notifier
