#include "apps/notifier/modes.hpp"

#include <cstdint>

namespace hya::notifier {

namespace {

struct ModeName {
  Mode mode;
  std::string_view word;
};
constexpr ModeName kModes[] = {
    {Mode::Service, "-service"},  {Mode::Install, "-install"},
    {Mode::Delete, "-delete"},    {Mode::DebugService, "-dbgsvc"},
    {Mode::UnregisterSecurityCenter, "-unregwsc"}, {Mode::AddToastShortcut, "-addmetrosc"},
};

}  // namespace

Mode ModeOf(const std::vector<std::string_view>& args) {
  if (args.size() != 1) return Mode::Tray;
  for (const auto& m : kModes)
    if (args[0] == m.word) return m.mode;
  return Mode::Tray;
}

std::string_view ModeWord(Mode mode) {
  for (const auto& m : kModes)
    if (m.mode == mode) return m.word;
  return {};
}

int ExitStatusOf(std::uint32_t code) { return code > 255 ? 255 : static_cast<int>(code); }

}  // namespace hya::notifier
