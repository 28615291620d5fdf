// Processes: the system's process list and waiting on a process that is not a child.
#pragma once

#include <string>
#include <vector>

#include "async/error.hpp"

namespace hya::platform {

struct ProcessEntry {
  int pid = 0;
  int ppid = 0;
  std::string name;  // the executable's short name
};

// The processes running now, in ascending id order.
Result<std::vector<ProcessEntry>> ProcessSnapshot();

// A descriptor that becomes readable when process pid ends; the caller closes
// it. Invalid parameter (87) when there is no such process, access denied (5)
// when it may not be watched.
Result<int> OpenProcessForWait(int pid);

}  // namespace hya::platform
