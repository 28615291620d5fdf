// Language resources: the strings, dialog and menu labels and images that a
// Windows program keeps in its language modules. A module is a UTF-8 text file
// <root>/<ll-CC>/notifier.mui, root being the program's folder or
// $HYA_NOTIFIER_RESOURCES:
//
//   # a comment
//   218=The required resource %s is missing.
//   dialog.129.1000=Status
//   menu.201.32780=E&xit
//
// KEY=TEXT, KEY a string number or dialog.<template>.<id> / menu.<menu>.<id>
// ("dialog.<template>" alone names the dialog itself: its title). "\n", "\t"
// and "\\" in TEXT are escapes. Images are PNG files named by number
// ("1.png") beside the module. A line that is none of these fails the load, so
// a module is used whole or not at all.
//
// Formats in strings are printf formats checked against their arguments
// (format.hpp): a string that does not fit them "cannot be formatted".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/notifier/common/format.hpp"
#include "platform/windows_code.hpp"

namespace hya::notifier {

inline constexpr std::string_view kModuleFileName = "notifier.mui";

class ResourceModule {
 public:
  // Reads a module: 2 when missing, 13 (invalid data) for a malformed line.
  static platform::WinResult<ResourceModule> Load(const std::string& path);
  // The module of a text (tests): 13 names nothing; the error line is in the trace.
  static platform::WinResult<ResourceModule> Parse(std::string_view text, const std::string& path = {});

  std::optional<std::string> String(std::uint32_t id) const;
  // "dialog.129.1000" and the like.
  std::optional<std::string> Label(std::string_view key) const;
  bool HasDialog(std::uint32_t template_id) const;
  // The path of image id beside the module ("" when there is no such file).
  std::string ImagePath(std::uint32_t id) const;
  const std::string& Path() const { return path_; }

  // String id formatted with args; nothing when it is missing or does not fit them.
  template <class... Args>
  std::optional<std::string> FormatString(std::uint32_t id, const Args&... args) const {
    auto format = String(id);
    if (!format) return std::nullopt;
    return Format(*format, args...);
  }

 private:
  std::string path_;
  std::map<std::string, std::string, std::less<>> entries_;
};

// Windows language ids and the "ll-CC" locale folder names we know of.
std::optional<std::string> LocaleNameOf(std::uint16_t lang_id);
std::optional<std::uint16_t> LangIdOf(std::string_view locale_name);
// The id of a POSIX locale text ("zh_HK.UTF-8", "de_DE@euro"); C, POSIX and
// unknown names give en-US (0x0409).
std::uint16_t LangIdOfPosixLocale(std::string_view locale);

inline constexpr std::uint16_t kLangChineseHongKong = 0x0C04;
inline constexpr std::uint16_t kLangChineseTaiwan = 0x0404;
inline constexpr std::uint16_t kLangEnglishUS = 0x0409;

struct LanguageChoice {
  std::uint16_t user = 0, system = 0, preferred = 0;
};

// The preferred-language list, in order: preferred (when not 0 and not user),
// user, system (when not user); four lower-case hex digits each. The Hong Kong
// rule is applied first (see ApplyHongKongRule).
std::vector<std::string> PreferredLanguageList(const LanguageChoice& choice);
// A Hong Kong user gets Taiwan's resources whatever the registry says.
LanguageChoice ApplyHongKongRule(LanguageChoice choice);
// The module files to try, in order (the last, en-US, is used even when missing).
std::vector<std::string> ModuleCandidates(const LanguageChoice& choice, const std::string& root);

// The languages of this process: the user's from LC_ALL / LC_MESSAGES / LANG,
// the system's from /etc/default/locale, the agent's from HKLM
// "Software\Quillon\Halyard Agent" "LangID" (a REG_DWORD, low 16 bits).
LanguageChoice CurrentLanguages();
// The folder the modules live under: $HYA_NOTIFIER_RESOURCES, else the program's folder.
std::string ResourceRoot();

// Chooses and loads the module (with the traces of the choice). When the
// chosen file cannot be loaded, shows the missing-resource message and gives nothing.
std::optional<ResourceModule> InitResourceInstanceHandle();

// The message shown when the module cannot be loaded.
inline constexpr std::string_view kMissingResourceText =
    "The required resource for running the program is missing. Reinstall the program may resolve the issue.";

}  // namespace hya::notifier
