// Running a helper program (systemctl) from PATH and reading what it prints,
// within a time bound. No shell is involved: the arguments reach the program
// as they are.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/windows_code.hpp"

namespace hya::platform {

struct CommandResult {
  int exit_code = -1;  // -1 when a signal ended it (the time bound's kill among them)
  bool timed_out = false;
  std::string out;  // standard output; standard error goes to ours
};

// Starts argv[0] (looked up in PATH) with argv and waits at most timeout for
// it to end, killing it when the time is up. Fails with the code of a failed
// start (2 when there is no such program).
WinResult<CommandResult> RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace hya::platform
