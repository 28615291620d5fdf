/*
 * Builds the environment of a program started for a session's user from "NAME=value" entries.
 * SessionVariables keeps the first entry of each name in kSessionVariables.
 * ComposeSessionEnvironment drops those names and the four account names from the service's
 * entries, appends the account's values, then appends the shell's picked entries, so each listed
 * name appears at most once.
 */
#include "platform/session_environment.hpp"

#include <algorithm>

namespace hya::platform {

namespace {

constexpr std::array<std::string_view, 4> kAccountVariables = {"HOME", "USER", "LOGNAME", "SHELL"};

// The text before the first '='; an entry without one is its own name, so "LANG" gives "LANG".
std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

template <std::size_t N>
bool IsOneOf(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::vector<std::string> SessionVariables(const std::vector<std::string>& environment) {
  std::vector<std::string> picked;
  std::vector<std::string_view> seen;
  for (const auto& entry : environment) {
    auto name = NameOf(entry);
    // A bare name with no '=' is skipped, so "LANG" alone never counts as a session variable.
    if (name.size() == entry.size() || !IsOneOf(name, kSessionVariables)) continue;
    // seen holds views into environment's strings, which outlive the loop; of "DISPLAY=" then
    // "DISPLAY=:9" only the first is kept.
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    picked.push_back(entry);
  }
  return picked;
}

std::vector<std::string> ComposeSessionEnvironment(const std::vector<std::string>& service_environment,
                                                   const std::optional<AccountFields>& account,
                                                   const std::vector<std::string>& shell_environment) {
  std::vector<std::string> composed;
  for (const auto& entry : service_environment) {
    auto name = NameOf(entry);
    if (!IsOneOf(name, kSessionVariables) && !IsOneOf(name, kAccountVariables)) composed.push_back(entry);
  }
  if (account) {
    composed.push_back("HOME=" + account->home);
    composed.push_back("USER=" + account->name);
    composed.push_back("LOGNAME=" + account->name);
    composed.push_back("SHELL=" + (account->shell.empty() ? std::string("/bin/sh") : account->shell));
  }
  for (auto& entry : SessionVariables(shell_environment)) composed.push_back(std::move(entry));
  return composed;
}

}  // namespace hya::platform
