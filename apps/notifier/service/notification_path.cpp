/*
 * Finds the folder for the notification file. The common app-data folder comes from
 * HYA_COMMON_APPDATA or a default and must be an existing directory. When the user's
 * CreateFileFolder registry flag is non-zero, a ProgramData folder at the root of the mount
 * holding that folder is used instead and created on demand. The mount root is the longest mount
 * point from /proc/self/mountinfo that contains the folder's resolved path. Helpers then build the
 * file path inside a folder and create the file empty.
 */
#include "apps/notifier/service/notification_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "apps/notifier/common/debug_trace.hpp"
#include "platform/registry.hpp"

namespace hya::notifier {

namespace {

namespace reg = platform::registry;

constexpr std::string_view kDefaultCommonAppData = "/var/lib/hya";

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// A mountinfo field with its \ooo escapes (space, tab, newline, backslash) decoded.
std::string DecodeMountField(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // The i + 3 test requires all three digits to be present; a backslash without them is copied
    // as is. For example, "\040" gives 4*8 = 32, a space.
    if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) && IsOctal(field[i + 2]) &&
        IsOctal(field[i + 3])) {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The n-th (from 0) field of a line split at spaces, or nothing.
std::optional<std::string_view> Field(std::string_view line, int n) {
  std::size_t start = 0;
  // Runs of spaces are skipped, so empty fields are never counted; index 4 of a mountinfo line is
  // the mount point.
  for (int index = 0;; ++index) {
    while (start < line.size() && line[start] == ' ') ++start;
    if (start >= line.size()) return std::nullopt;
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    if (index == n) return line.substr(start, end - start);
    start = end;
  }
}

// True when mountPoint is path or a folder above it.
bool Holds(std::string_view mountPoint, std::string_view path) {
  // The root mount holds every absolute path.
  if (mountPoint == "/") return path.starts_with('/');
  // The boundary test keeps "/mnt/a" from holding "/mnt/ab".
  return path.starts_with(mountPoint) && (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

std::optional<std::string> CommonAppDataFolder() {
  const char* configured = std::getenv("HYA_COMMON_APPDATA");
  // An unset or empty variable falls back to the default folder.
  std::string folder = configured && *configured ? configured : std::string(kDefaultCommonAppData);
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return folder;
}

bool CreateFileFolderFlagSet() {
  auto key = reg::Key::Open(reg::Root::CurrentUser, kNotifierUserKey);
  if (!key) return false;
  auto flag = key->GetDword("CreateFileFolder");
  // A missing value and a value of zero both count as unset.
  return flag && *flag != 0;
}

std::optional<std::string> VolumeRootOfFolder(const std::string& folder, const MountTableReader& readMountTable) {
  // realpath resolves symlinks so the mount match uses the folder's real location; its malloc'd
  // result is freed after copying.
  char* real = realpath(folder.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string realPath(real);
  std::free(real);
  auto table = readMountTable();
  if (!table) return std::nullopt;
  return VolumeRoot(realPath, *table);
}

}  // namespace

std::optional<std::string> ReadProcessMountTable() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> MountPoints(std::string_view mountInfo) {
  std::vector<std::string> points;
  while (!mountInfo.empty()) {
    std::size_t end = mountInfo.find('\n');
    std::string_view line = mountInfo.substr(0, end);
    // A last line without a newline is consumed whole, which ends the loop.
    mountInfo.remove_prefix(end == std::string_view::npos ? mountInfo.size() : end + 1);
    if (auto field = Field(line, 4)) points.push_back(DecodeMountField(*field));
  }
  return points;
}

std::optional<std::string> VolumeRoot(std::string_view realPath, std::string_view mountInfo) {
  std::optional<std::string> best;
  for (auto& point : MountPoints(mountInfo)) {
    // Relative points are skipped, and the longest match wins. With "/" and "/var" both holding
    // "/var/lib/hya", "/var" is chosen, becomes "/var/", and later yields "/var/ProgramData".
    if (!point.starts_with('/') || !Holds(point, realPath)) continue;
    if (!best || point.size() > best->size()) best = point;
  }
  if (!best) return std::nullopt;
  if (!best->ends_with('/')) *best += '/';
  // The length limit is checked after the slash is appended.
  if (best->size() > kMaxVolumeRootLength) return std::nullopt;
  return best;
}

std::optional<std::string> GetNotificationFilePath(const MountTableReader& readMountTable) {
  auto folder = CommonAppDataFolder();
  if (!folder) {
    TRACE(kTraceError, kTraceRelay, "Error getting Common AppData Folder");
    return std::nullopt;
  }
  // Without the flag, the app-data folder itself is returned and nothing is created.
  if (!CreateFileFolderFlagSet()) return folder;

  TRACE(kTraceInfo, kTraceRelay, "Found valid CreateFileFolder flag, using customerized folder for Notifier file");
  auto root = VolumeRootOfFolder(*folder, readMountTable);
  if (!root) return std::nullopt;
  auto path = Format("%s%s", *root, "ProgramData");
  if (!path) return std::nullopt;
  struct stat st {};
  // A new folder or an existing directory is accepted; an existing non-directory fails. The trace
  // says "Created" in both accepted cases.
  if (mkdir(path->c_str(), 0755) == 0 || (errno == EEXIST && stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    TRACE(kTraceInfo, kTraceRelay, "Created %s as Notifier file folder", *path);
    return path;
  }
  TRACE(kTraceError, kTraceRelay, "Error creating %s folder", *path);
  return std::nullopt;
}

std::string NotificationFileIn(std::string_view folder) {
  std::string path(folder);
  if (!path.ends_with('/')) path += '/';
  path += kNotificationFileName;
  return path;
}

bool CreateEmptyNotificationFile(const std::string& path) {
  // O_TRUNC empties an existing file. The mode given to open is reduced by the umask, while fchmod
  // sets 0644 exactly, and only the fchmod result decides the return value.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool moded = fchmod(fd, 0644) == 0;
  close(fd);
  return moded;
}

}  // namespace hya::notifier
