#include "platform/process.hpp"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>

namespace hya::platform {

namespace {

// Parses /proc/<pid>/stat: "pid (name) state ppid ..."; the name may hold any character.
std::optional<ProcessEntry> ReadStat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto open = line.find('(');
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

std::optional<std::vector<ProcessEntry>> ProcessSnapshot() {
  DIR* dir = opendir("/proc");
  if (!dir) return std::nullopt;
  std::vector<ProcessEntry> out;
  while (dirent* d = readdir(dir)) {
    char* end;
    long pid = std::strtol(d->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    if (auto e = ReadStat(static_cast<int>(pid))) out.push_back(std::move(*e));
  }
  closedir(dir);
  std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

int OpenProcessForWait(int pid) {
  if (pid <= 0) {
    errno = ESRCH;
    return -1;
  }
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace hya::platform
