/*
 * Finds desktop shells and reads their sessions from /proc. The shell names come from a comma
 * setting, and a process matches by its kernel name, completed from argv[0] when it is 15 bytes
 * long. ReadDesktopSession opens the process's folder once and reads status and environ through
 * it. It parses the Uid, Gid and Groups lines, requires one uid and one gid, and keeps only the
 * session variables. Errors come back as Windows codes, and a process that is gone gives invalid
 * parameter.
 */
#include "platform/sessions.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "platform/session_environment.hpp"

namespace hya::platform {

namespace {

// The kernel keeps this many bytes of a process's name.
constexpr std::size_t kKernelNameLength = 15;

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The whole of file name under folder descriptor dir, or the errno that prevented it.
std::expected<std::string, int> ReadAt(int dir, const char* name) {
  int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buffer[4096];
  // Reads until read returns 0 and retries a read cut short by a signal; on any other error the
  // descriptor is closed before the errno is returned.
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The parts of text between separators; no part after a final separator.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    auto end = text.find(separator);
    parts.push_back(text.substr(0, end));
    // "a\nb\n" gives "a" and "b"; "a\n\nb" gives "a", "" and "b", because an inner empty part
    // stays.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return parts;
}

// The numbers of the "<field>:" line of a status text, or nothing when the line is missing or malformed.
std::optional<std::vector<unsigned>> StatusNumbers(std::string_view status, std::string_view field) {
  for (auto line : Split(status, '\n')) {
    if (!line.starts_with(field) || line.substr(field.size(), 1) != ":") continue;
    std::vector<unsigned> numbers;
    // Tabs part the ids, blanks the groups.
    for (auto rest = Trim(line.substr(field.size() + 1)); !rest.empty(); rest = Trim(rest)) {
      unsigned value;
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
      // A number must end at the end of the text or at a blank, so "12x" makes the whole line
      // malformed.
      if (ec != std::errc() || (end != rest.data() + rest.size() && !std::isspace(static_cast<unsigned char>(*end))))
        return std::nullopt;
      numbers.push_back(value);
      rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    }
    return numbers;
  }
  return std::nullopt;
}

// The one id of a Uid or Gid line when its real, effective, saved and file-system ids agree.
std::optional<unsigned> SingleId(const std::vector<unsigned>& ids) {
  // adjacent_find with not_equal_to finds the first neighbouring pair that differs; {1000, 1000,
  // 0, 1000} has one, so nothing is returned.
  if (ids.size() != 4 || std::adjacent_find(ids.begin(), ids.end(), std::not_equal_to<>()) != ids.end())
    return std::nullopt;
  return ids.front();
}

// ENOENT from /proc means the process does not exist and is reported as invalid parameter;
// WindowsCode maps every other errno.
std::uint32_t ProcessReadCode(int err) { return err == ENOENT ? kErrorInvalidParameter : WindowsCode(err); }

}  // namespace

std::vector<std::string> DesktopShellNames(const char* setting) {
  std::vector<std::string> names;
  std::string_view rest = setting ? setting : "";
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto name = Trim(rest.substr(0, comma));
    if (!name.empty()) names.push_back(Lower(name));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  // When nothing is named (nullptr, "" or " , ,"), the default list is used.
  if (names.empty()) names.assign(kDefaultDesktopShells.begin(), kDefaultDesktopShells.end());
  return names;
}

std::vector<std::string> ConfiguredDesktopShellNames() {
  return DesktopShellNames(std::getenv(kDesktopShellsVariable));
}

bool IsDesktopShellName(std::string_view comm, std::string_view argv0, const std::vector<std::string>& shells) {
  std::string name = Lower(comm);
  // Only a 15-byte name may be cut. rfind gives npos for an argv0 with no '/', and npos + 1 wraps
  // to 0, so the whole argv0 is its base name. "startplasma-way" with
  // "/usr/bin/startplasma-wayland" becomes "startplasma-wayland".
  if (name.size() == kKernelNameLength) {
    auto base = Lower(argv0.substr(argv0.rfind('/') + 1));
    if (base.starts_with(name)) name = base;
  }
  return std::find(shells.begin(), shells.end(), name) != shells.end();
}

bool IsDesktopShellProcess(pid_t pid, std::string_view comm, const std::vector<std::string>& shells) {
  std::string argv0;
  // The cmdline is read only when the name may be cut; if it cannot be read, argv0 stays empty and
  // the name is matched as it stands.
  if (comm.size() == kKernelNameLength) {
    int dir = ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      // cmdline holds the arguments separated by NUL bytes; the text up to the first NUL is
      // argv[0].
      if (auto cmdline = ReadAt(dir, "cmdline")) argv0 = cmdline->substr(0, cmdline->find('\0'));
      ::close(dir);
    }
  }
  return IsDesktopShellName(comm, argv0, shells);
}

WinResult<DesktopSession> ReadDesktopSession(pid_t pid) {
  if (pid <= 0) return std::unexpected(kErrorInvalidParameter);
  // Both files are read through one folder descriptor, so that they are of
  // one process even when its id is taken again meanwhile.
  int dir = ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(ProcessReadCode(errno));
  auto status = ReadAt(dir, "status");
  if (!status) {
    ::close(dir);
    return std::unexpected(ProcessReadCode(status.error()));
  }
  auto environ_text = ReadAt(dir, "environ");
  ::close(dir);
  if (!environ_text) return std::unexpected(ProcessReadCode(environ_text.error()));

  auto uids = StatusNumbers(*status, "Uid");
  auto gids = StatusNumbers(*status, "Gid");
  auto groups = StatusNumbers(*status, "Groups");
  // A missing or malformed line is invalid data; ids that differ among real, effective, saved and
  // file-system give access denied.
  if (!uids || !gids || !groups) return std::unexpected(kErrorInvalidData);
  auto uid = SingleId(*uids);
  auto gid = SingleId(*gids);
  if (!uid || !gid) return std::unexpected(kErrorAccessDenied);

  std::vector<std::string> environment;
  for (auto entry : Split(*environ_text, '\0')) environment.emplace_back(entry);
  DesktopSession session;
  session.pid = pid;
  session.uid = *uid;
  session.gid = *gid;
  session.groups.assign(groups->begin(), groups->end());
  session.environment = SessionVariables(environment);
  return session;
}

}  // namespace hya::platform
