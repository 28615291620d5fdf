/*
 * Makes the desktop entry that desktop notifications need for this program. DesktopEntryText
 * quotes the running program's path into an Exec= line. CreateToastShortcut writes the text to
 * "<path>.tmp" and renames it over the target, so the file is always replaced whole.
 * UserToastShortcutPath finds the per-user location from XDG_DATA_HOME or HOME, and
 * AddUserToastShortcut writes there only when no file exists yet.
 */
#include "apps/notifier/service/toast_shortcut.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "apps/notifier/common/debug_trace.hpp"
#include "platform/spawn.hpp"
#include "platform/windows_code.hpp"

namespace hya::notifier {

namespace fs = std::filesystem;

std::optional<std::string> DesktopEntryText(std::string_view program_path) {
  // Exec= takes the path quoted, with " ` $ \ escaped by a backslash and % doubled;
  // the value itself then escapes each backslash once more.
  std::string quoted = "\"";
  for (char c : program_path) {
    // A control character is refused outright rather than escaped, since a line end inside Exec=
    // would start a new key.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    if (c == '"' || c == '`' || c == '$') {
      // Two backslashes, then the character: /a$b is written as Exec="/a\\$b". A backslash becomes
      // four backslashes, and % becomes %%.
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Halyard Notifier\n"
         "Exec=" + quoted + "\n"
         "NoDisplay=true\n"
         "X-GNOME-UsesNotifications=true\n";
}

std::uint32_t CreateToastShortcut(const std::string& path) {
  auto program = platform::ExecutablePath();
  if (!program) return platform::kErrorFileNotFound;
  auto text = DesktopEntryText(*program);
  if (!text) return platform::kErrorInvalidParameter;
  std::error_code ec;
  fs::path target(path);
  // An error here is only recorded in ec; a folder that could not be made shows up as a failure to
  // open the file below.
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << *text;
    out.flush();
    if (!out) {
      int err = errno;
      fs::remove(temporary, ec);
      // A failed stream may leave errno at 0, so EIO is reported then; the temporary file is
      // removed either way.
      return platform::WindowsCode(err ? err : EIO);
    }
  }
  // rename replaces an existing entry in one step, so readers see either the old file or the new
  // one.
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    int err = errno;
    fs::remove(temporary, ec);
    return platform::WindowsCode(err);
  }
  TRACE(kTraceDetail, kTraceTray, "Created the toast shortcut %s", path);
  return 0;
}

std::optional<std::string> UserToastShortcutPath() {
  std::string data;
  // XDG_DATA_HOME is used only when it is an absolute path; otherwise the HOME fallback is tried.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    data = std::string(home) + "/.local/share";
  } else {
    return std::nullopt;
  }
  return data + "/applications/" + std::string(kToastAppId) + ".desktop";
}

std::uint32_t AddUserToastShortcut() {
  auto path = UserToastShortcutPath();
  if (!path) return platform::kErrorInvalidParameter;
  std::error_code ec;
  // An existing file is kept whatever it contains. If exists fails, ec makes it return false, and
  // the entry is written.
  if (fs::exists(*path, ec)) return 0;
  return CreateToastShortcut(*path);
}

}  // namespace hya::notifier
