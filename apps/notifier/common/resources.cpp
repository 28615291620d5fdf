/*
 * Finds and loads the language module for the notifier. Parse reads KEY=TEXT lines into a sorted
 * map and rejects the whole text at the first malformed line; Load reads a file and hands its
 * bytes to Parse. CurrentLanguages gathers the user id (environment), the system id
 * (/etc/default/locale) and the preferred id (registry), and ApplyHongKongRule adjusts them.
 * ModuleCandidates turns them into ordered paths under ResourceRoot. InitResourceInstanceHandle
 * loads the first candidate that exists, or the last one, and prints the fixed message when that
 * load fails.
 */
#include "apps/notifier/common/resources.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/notifier/common/debug_trace.hpp"
#include "platform/registry.hpp"
#include "platform/spawn.hpp"

namespace hya::notifier {

namespace {

namespace fs = std::filesystem;

struct LanguageName {
  std::uint16_t id;
  std::string_view name;
};
// Searched linearly in both directions by LocaleNameOf and LangIdOf; an id missing here has no
// module path.
constexpr LanguageName kLanguages[] = {
    {0x0401, "ar-SA"}, {0x0402, "bg-BG"}, {0x0404, "zh-TW"}, {0x0405, "cs-CZ"}, {0x0406, "da-DK"},
    {0x0407, "de-DE"}, {0x0408, "el-GR"}, {0x0409, "en-US"}, {0x040B, "fi-FI"}, {0x040C, "fr-FR"},
    {0x040D, "he-IL"}, {0x040E, "hu-HU"}, {0x0410, "it-IT"}, {0x0411, "ja-JP"}, {0x0412, "ko-KR"},
    {0x0413, "nl-NL"}, {0x0414, "nb-NO"}, {0x0415, "pl-PL"}, {0x0416, "pt-BR"}, {0x0418, "ro-RO"},
    {0x0419, "ru-RU"}, {0x041A, "hr-HR"}, {0x041B, "sk-SK"}, {0x041D, "sv-SE"}, {0x041E, "th-TH"},
    {0x041F, "tr-TR"}, {0x0421, "id-ID"}, {0x0422, "uk-UA"}, {0x0424, "sl-SI"}, {0x042A, "vi-VN"},
    {0x0804, "zh-CN"}, {0x0807, "de-CH"}, {0x0809, "en-GB"}, {0x080A, "es-MX"}, {0x0816, "pt-PT"},
    {0x0C04, "zh-HK"}, {0x0C07, "de-AT"}, {0x0C09, "en-AU"}, {0x0C0A, "es-ES"}, {0x0C0C, "fr-CA"},
    {0x1004, "zh-SG"}, {0x1009, "en-CA"}, {0x100C, "fr-CH"}, {0x1409, "en-NZ"}, {0x1809, "en-IE"},
};

// The case fold is ASCII only: bytes outside A-Z, UTF-8 included, compare as they are.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsNumber(std::string_view text) {
  // Keys stay strings and are never converted, so "07" and "7" are distinct entries.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// dialog.<n>, dialog.<n>.<n>, menu.<n>.<n>, or a string number.
bool IsKey(std::string_view key) {
  if (IsNumber(key)) return true;
  std::string_view rest;
  bool dialog = key.starts_with("dialog.");
  if (dialog) {
    rest = key.substr(7);
  } else if (key.starts_with("menu.")) {
    rest = key.substr(5);
  } else {
    return false;
  }
  auto dot = rest.find('.');
  // With no second dot only "dialog.<n>" (the dialog title) is a key, so "menu.201" fails; with a
  // dot both parts must be numbers, so "dialog.1.2.3" fails because "2.3" is not a number.
  if (dot == std::string_view::npos) return dialog && IsNumber(rest);
  return IsNumber(rest.substr(0, dot)) && IsNumber(rest.substr(dot + 1));
}

std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // A backslash as the last character makes the whole value invalid rather than being kept.
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

std::string Trimmed(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r");
  // Only space, tab and CR are trimmed; an all-blank text gives "".
  return std::string(text.substr(first, last - first + 1));
}

std::string Hex4(std::uint16_t id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(4, '0');
  // Digits are filled from the right, shifting four bits at each step; e.g. 0x0C04 gives "0c04".
  for (int i = 3; i >= 0; --i, id >>= 4) out[static_cast<std::size_t>(i)] = kDigits[id & 0xF];
  return out;
}

std::string ModulePath(const std::string& root, std::uint16_t id) {
  auto name = LocaleNameOf(id);
  // An id that is not in the table gives "", which ModuleCandidates skips.
  if (!name) return {};
  return root + "/" + *name + "/" + std::string(kModuleFileName);
}

// LANG=de_DE.UTF-8 in the text of /etc/default/locale.
std::string SystemLocaleFrom(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line, lang;
  while (std::getline(in, line)) {
    std::string t = Trimmed(line);
    // The last LC_MESSAGES line always wins; without one, the first non-empty LANG value is kept,
    // because LANG only fills an empty result.
    for (std::string_view name : {"LC_MESSAGES=", "LANG="}) {
      if (!t.starts_with(name)) continue;
      std::string value = t.substr(name.size());
      // A value loses its double quotes only when quoted at both ends; e.g. "de_DE.UTF-8" becomes
      // de_DE.UTF-8.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (name == "LC_MESSAGES=" || lang.empty()) lang = value;
    }
  }
  return lang;
}

}  // namespace

platform::WinResult<ResourceModule> ResourceModule::Parse(std::string_view text, const std::string& path) {
  ResourceModule module;
  module.path_ = path;
  std::size_t number = 0;
  while (!text.empty()) {
    // Blank and comment lines are counted too, so the traced number is the line's place in the
    // file.
    ++number;
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string trimmed = Trimmed(line);
    // A comment needs '#' as its first non-blank character; a '#' later in the line belongs to the
    // text. CRLF endings were already cut above.
    if (trimmed.empty() || trimmed[0] == '#') continue;
    // The line is split at its first '=', so a value may itself contain '='; only the key is
    // trimmed, and the value keeps its spaces.
    auto eq = line.find('=');
    std::string key = eq == std::string_view::npos ? std::string() : Trimmed(line.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::nullopt : Unescape(line.substr(eq + 1));
    // Any malformed line fails the whole module, so a caller never holds part of one.
    if (!IsKey(key) || !value) {
      TRACE(kTraceError, kTraceTray, "malformed line %d in %s", static_cast<int>(number), path);
      return std::unexpected(platform::kErrorInvalidData);
    }
    // A repeated key keeps the text of its later line.
    module.entries_[key] = std::move(*value);
  }
  return module;
}

platform::WinResult<ResourceModule> ResourceModule::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reports file-not-found, whatever the cause.
  if (!in) return std::unexpected(platform::kErrorFileNotFound);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(platform::kErrorInvalidData);
  return Parse(text.str(), path);
}

// The lookup uses the id's decimal text, so String(218) reads the key "218"; a key written "0218"
// is never found this way.
std::optional<std::string> ResourceModule::String(std::uint32_t id) const { return Label(std::to_string(id)); }

std::optional<std::string> ResourceModule::Label(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool ResourceModule::HasDialog(std::uint32_t template_id) const {
  std::string prefix = "dialog." + std::to_string(template_id);
  // Since '.' sorts below digits, every "dialog.129.*" key comes right after "dialog.129" and
  // before "dialog.1290", so checking only the first key at or after the prefix is enough; e.g. a
  // module with only "dialog.1290.5" gives false for 129.
  auto it = entries_.lower_bound(prefix);
  return it != entries_.end() && (it->first == prefix || it->first.starts_with(prefix + "."));
}

std::string ResourceModule::ImagePath(std::uint32_t id) const {
  if (path_.empty()) return {};
  // The image is looked up beside the module; e.g. /r/de-DE/notifier.mui and id 7 give
  // /r/de-DE/7.png. A module parsed without a path returned "" above.
  std::string image = fs::path(path_).parent_path() / (std::to_string(id) + ".png");
  std::error_code ec;
  return fs::is_regular_file(image, ec) ? image : std::string();
}

std::optional<std::string> LocaleNameOf(std::uint16_t lang_id) {
  for (const auto& l : kLanguages)
    if (l.id == lang_id) return std::string(l.name);
  return std::nullopt;
}

std::optional<std::uint16_t> LangIdOf(std::string_view locale_name) {
  for (const auto& l : kLanguages)
    if (EqualNoCase(l.name, locale_name)) return l.id;
  return std::nullopt;
}

std::uint16_t LangIdOfPosixLocale(std::string_view locale) {
  // The codeset and modifier are dropped and "_" becomes "-", so "zh_HK.UTF-8" becomes "zh-HK",
  // which is 0x0C04; "C" or "" match nothing and give en-US.
  std::string_view name = locale.substr(0, locale.find_first_of(".@"));
  std::string dashed(name);
  for (char& c : dashed)
    if (c == '_') c = '-';
  if (auto id = LangIdOf(dashed)) return *id;
  return kLangEnglishUS;
}

LanguageChoice ApplyHongKongRule(LanguageChoice choice) {
  // Only preferred changes and user stays Hong Kong, so the candidates are zh-TW first, then
  // zh-HK.
  if (choice.user == kLangChineseHongKong) {
    choice.preferred = kLangChineseTaiwan;
    TRACE(kTraceInfo, kTraceTray, "Set zh-TW for HK");
  }
  return choice;
}

std::vector<std::string> PreferredLanguageList(const LanguageChoice& choice) {
  std::vector<std::string> list;
  // A preferred id of 0 means the registry gave none; it is listed only when it differs from the
  // user id.
  if (choice.preferred != 0 && choice.preferred != choice.user) {
    TRACE(kTraceInfo, kTraceTray, "Set LangIDUserDefined: %d", choice.preferred);
    list.push_back(Hex4(choice.preferred));
  }
  TRACE(kTraceInfo, kTraceTray, "Set LangIDUser: %d", choice.user);
  list.push_back(Hex4(choice.user));
  if (choice.system != choice.user) {
    TRACE(kTraceInfo, kTraceTray, "Set LangIDSys: %d", choice.system);
    list.push_back(Hex4(choice.system));
  }
  return list;
}

std::vector<std::string> ModuleCandidates(const LanguageChoice& choice, const std::string& root) {
  std::vector<std::string> candidates;
  auto add = [&](std::string path) {
    // Empty paths from unknown ids are dropped, and a path already present is not added again;
    // en-US is always in the table, so the list is never empty.
    if (!path.empty() && std::find(candidates.begin(), candidates.end(), path) == candidates.end())
      candidates.push_back(std::move(path));
  };
  if (choice.preferred != 0 && choice.preferred != choice.user) add(ModulePath(root, choice.preferred));
  add(ModulePath(root, choice.user));
  add(ModulePath(root, choice.system));
  add(ModulePath(root, kLangEnglishUS));
  return candidates;
}

LanguageChoice CurrentLanguages() {
  LanguageChoice choice;
  std::string user_locale;
  // The first non-empty of LC_ALL, LC_MESSAGES and LANG is used; none gives "" and therefore
  // en-US.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      user_locale = value;
      break;
    }
  }
  choice.user = LangIdOfPosixLocale(user_locale);
  std::ifstream in("/etc/default/locale");
  std::ostringstream text;
  if (in) text << in.rdbuf();
  std::string system_locale = SystemLocaleFrom(text.str());
  // Without a system locale, the system id equals the user id, and the list and candidates then
  // leave it out as a duplicate.
  choice.system = system_locale.empty() ? choice.user : LangIdOfPosixLocale(system_locale);
  namespace reg = platform::registry;
  if (auto key = reg::Key::Open(reg::Root::LocalMachine, "Software\\Quillon\\Halyard Agent")) {
    // Only the low 16 bits are kept; e.g. 0x00010407 gives 0x0407, which is de-DE.
    if (auto lang = key->GetDword("LangID")) choice.preferred = static_cast<std::uint16_t>(*lang & 0xFFFF);
  }
  return choice;
}

std::string ResourceRoot() {
  const char* root = std::getenv("HYA_NOTIFIER_RESOURCES");
  if (root && *root) return root;
  auto program = platform::ExecutablePath();
  // When the executable's path is unavailable, the current folder is the root.
  return program ? fs::path(*program).parent_path().string() : std::string(".");
}

std::optional<ResourceModule> InitResourceInstanceHandle() {
  LanguageChoice choice = ApplyHongKongRule(CurrentLanguages());
  // The list is traced; no call here takes it, so the folder look-up decides.
  (void)PreferredLanguageList(choice);
  auto candidates = ModuleCandidates(choice, ResourceRoot());
  // When no candidate exists, the last one is still loaded, so Load reports file-not-found and the
  // message below follows.
  std::string chosen = candidates.back();
  std::error_code ec;
  for (const auto& path : candidates) {
    // An error from exists counts as absent, and the search moves on.
    if (fs::exists(path, ec)) {
      chosen = path;
      break;
    }
  }
  auto module = ResourceModule::Load(chosen);
  if (module) return std::move(*module);
  // The program file holds no strings of its own (string 218 lives in the
  // modules), so the message is the fixed text.
  std::fprintf(stderr, "%s\n", std::string(kMissingResourceText).c_str());
  return std::nullopt;
}

}  // namespace hya::notifier
