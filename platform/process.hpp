// Processes: the system's process list and waiting on a process that is not a child.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hya::platform {

struct ProcessEntry {
  int pid = 0;
  int ppid = 0;
  std::string name;  // the executable's short name
};

// The processes running now, in ascending id order; nullopt when the list cannot be read.
std::optional<std::vector<ProcessEntry>> ProcessSnapshot();

// A descriptor that becomes readable when process pid ends, or -1 (errno set)
// when the process cannot be opened. The caller closes it.
int OpenProcessForWait(int pid);

}  // namespace hya::platform
