// hya-connect: the connection hub, its runner and its diagnostic client.
#include <cstdio>
#include <string_view>

#include "async/runtime.hpp"
#include "cmd/commands.hpp"
#include "main/command.hpp"
#include "run/runner.hpp"
#include "main/version.hpp"

int main(int argc, char** argv) {
  // The hub runs every task on one thread: none of its tasks blocks, and the
  // hand-overs between two threads cost more CPU per message than they bring
  // (make bench: a 0.88 -> 0.46, c 0.96 -> 0.47, g 3.3 -> 2.1, h 4.0 -> 2.0 of
  // mosquitto's CPU). The runner's threads wait on the pool from outside it, so
  // the other commands keep two.
  if (argc > 1 && std::string_view(argv[1]) == "hub") hya::SetRuntimeThreads(1);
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
