// The command table of hya-connect: each command registers itself by name.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "async/context.hpp"
#include "async/error.hpp"
#include "async/runtime.hpp"

namespace hya::main {

// How the program was started: argument 0 and the configuration path ("" = built-in settings).
struct Invocation {
  std::string program;
  std::string configPath;
};

// Runs one command under the process's context; cancel ends that context.
using MainCommand = std::function<Task<Error>(Context ctx, CancelFunc cancel, Invocation inv)>;
using CommandTable = std::map<std::string, MainCommand, std::less<>>;

// The process start shared by every command: reads the arguments, arms the
// interrupt, parent and grandparent watchers and runs the named command.
// Returns the exit status.
int Start(int argc, char** argv, const CommandTable& commands);

}  // namespace hya::main
