// hya-connect: the connection hub, its runner and its diagnostic client.
#include <cstdio>
#include <unistd.h>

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
  // Not fflush(nullptr): that waits for the lock of stdin, which a reading thread may hold.
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks may still be parked on the pool; end without running static destructors under them.
  _exit(status);
}
