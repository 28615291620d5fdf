/*
 * Schedules a file for deletion at boot by writing an "r" line to a tmpfiles.d file.
 * TmpfilesEscape turns the path into a quoted field. ScheduleDeleteAtBoot makes conf's folder,
 * reads the whole file and appends the line only when no line already equals it, so repeated calls
 * leave a single entry.
 */
#include "platform/pending_delete.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hya::platform {

std::string TmpfilesEscape(const std::string& path) {
  std::string out = "\"";
  for (unsigned char c : path) {
    // Control characters other than tab, and DEL, cannot be held by a line; the empty string marks
    // that failure.
    if ((c < ' ' && c != '\t') || c == 0x7f) return std::string();
    if (c == '%') out += "%%";
    else if (c == '\\') out += "\\\\\\\\";  // \\ after unquoting: a literal backslash to the glob
    else if (c == '*' || c == '?' || c == '[') out += std::string("\\\\") + static_cast<char>(c);
    else if (c == '"' || c == '\'') out += std::string("\\") + static_cast<char>(c);
    else out += static_cast<char>(c);
  }
  return out + "\"";
}

WinResult<void> ScheduleDeleteAtBoot(const std::string& path, const std::string& conf) {
  // dir is conf up to its last '/': "a/b.conf" gives "a", while a bare name and "/x.conf" give an
  // empty dir, so no mkdir runs.
  const std::string dir = conf.substr(0, conf.find_last_of('/') == std::string::npos ? 0 : conf.find_last_of('/'));
  // Only the last folder level is made, and one that already exists is fine.
  if (!dir.empty() && mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(WindowsCode(errno));
  // With O_APPEND, reading starts at offset 0 while writes always land at the end of the file.
  int fd = open(conf.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(WindowsCode(errno));
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  // A read error stops the append but still lets the descriptor be closed.
  int err = n < 0 ? errno : 0;
  const std::string field = TmpfilesEscape(path);
  // The path is checked only after open, so a refused path still leaves conf created but empty.
  if (field.empty()) {
    close(fd);
    return std::unexpected(kErrorInvalidName);
  }
  const std::string line = "r " + field + "\n";
  // Putting "\n" in front of both makes the search match whole lines only, the first one included.
  // For example, text "xr \"/a\"\n" does not count as holding "r \"/a\"\n".
  if (!err && ("\n" + text).find("\n" + line) == std::string::npos) {
    // When the file's last line lacks its newline, one is added first so that the new line starts
    // on its own.
    const std::string add = (!text.empty() && text.back() != '\n' ? "\n" : "") + line;
    // A short write that leaves errno at 0 is reported as ENOSPC.
    if (write(fd, add.data(), add.size()) != static_cast<ssize_t>(add.size())) err = errno ? errno : ENOSPC;
  }
  // A close failure counts only when nothing failed before it.
  if (close(fd) != 0 && !err) err = errno;
  if (err) return std::unexpected(WindowsCode(err));
  return {};
}

}  // namespace hya::platform
