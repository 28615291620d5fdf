// Starting a program with its standard streams on pipes, and waiting for it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

#include "async/error.hpp"

namespace hya::platform {

struct Spawned {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;  // our ends: the child's stdin, stdout, stderr
};

// Starts path with args (after argv[0] = path), in dir ("" = ours), with env
// ("" = ours). The descriptors are the caller's to close.
Result<Spawned> Spawn(const std::string& path, const std::vector<std::string>& args, const std::string& dir,
                      const std::vector<std::string>& env);

struct ExitState {
  int code = -1;    // exit status, or -1 when a signal ended it
  int signal = 0;
  std::chrono::nanoseconds user{0}, system{0};
  // "exit status N" or "signal: NAME".
  std::string String() const;
};

// Waits for the child to end and reaps it.
Result<ExitState> Wait(pid_t pid);

// The path of the running program.
Result<std::string> ExecutablePath();

}  // namespace hya::platform
