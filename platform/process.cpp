/*
 * Lists the system's processes from the /proc directory and opens a pidfd for waiting on any
 * process. ProcessSnapshot visits each numeric /proc entry, ReadStat parses that process's stat
 * file into a ProcessEntry, and the entries are then sorted by id. OpenProcessForWait refuses
 * impossible ids before asking the kernel for a descriptor.
 */
#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/system_error.hpp"

namespace hya::platform {

namespace {

// Parses /proc/<pid>/stat: "pid (name) state ppid ..."; the name may hold any character.
std::optional<ProcessEntry> ReadStat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto open = line.find('(');
  // The last ')' is used because the name may itself contain parentheses: for "42 (a) b) S 1",
  // this gives name "a) b", state 'S' and ppid 1.
  auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  char state;
  ProcessEntry e;
  if (!(rest >> state >> e.ppid)) return std::nullopt;
  e.pid = pid;
  e.name = line.substr(open + 1, close - open - 1);
  return e;
}

}  // namespace

Result<std::vector<ProcessEntry>> ProcessSnapshot() {
  DIR* dir = opendir("/proc");
  if (!dir) return std::unexpected(SystemError("process snapshot", errno));
  std::vector<ProcessEntry> out;
  while (dirent* d = readdir(dir)) {
    char* end;
    long pid = std::strtol(d->d_name, &end, 10);
    // Entries such as "self" or "." leave end on a non-digit and are skipped. A process that exits
    // before its stat file is read makes ReadStat fail and is left out.
    if (*end != '\0' || pid <= 0) continue;
    if (auto e = ReadStat(static_cast<int>(pid))) out.push_back(std::move(*e));
  }
  closedir(dir);
  // readdir gives no order, so sorting here gives the ascending order the header promises.
  std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

Result<int> OpenProcessForWait(int pid) {
  const std::string what = "open process " + std::to_string(pid);
  // Ids of zero or below are refused with ESRCH before any system call.
  if (pid <= 0) return std::unexpected(SystemError(what, ESRCH));
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return std::unexpected(SystemError(what, errno));
  return fd;
}

}  // namespace hya::platform
