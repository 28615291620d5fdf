// Running a helper program (systemctl, a server's control command) and reading
// what it prints, within a time bound. No shell is involved: the arguments
// reach the program as they are.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/windows_code.hpp"

namespace hya::platform {

struct CommandResult {
  int exit_code = -1;  // -1 when a signal ended it (the time bound's kill among them)
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error, when it is read
};

// Where the program's standard error goes.
enum class ErrorOutput { Ours, Read };

// Starts argv[0] (looked up in PATH unless it names a path) with argv, its
// standard input empty, and waits at most timeout for it to end and close its
// outputs, killing it (and what it started) when the time is up. The child is
// watched through a pidfd and reaped here. Fails with the code of a failed
// start (2 when there is no such program).
WinResult<CommandResult> RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                    ErrorOutput errors = ErrorOutput::Ours);

}  // namespace hya::platform
