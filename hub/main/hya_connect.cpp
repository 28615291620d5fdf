// hya-connect: the connection hub, its runner and its diagnostic client.
#include <cstdio>

#include "async/runtime.hpp"
#include "cmd/commands.hpp"
#include "main/command.hpp"
#include "run/runner.hpp"
#include "main/version.hpp"

int main(int argc, char** argv) {
  hya::main::CommandTable commands{
      {"version", hya::main::versionCommand},
      {"hub", hya::cmd::Hub},
      {"cli", hya::cmd::Cli},
      {"main", hya::run::Run},
  };
  int status = hya::main::Start(argc, argv, commands);
  // Every command has ended its tasks and threads by now: the pool has nothing left to run.
  hya::StopRuntime();
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
