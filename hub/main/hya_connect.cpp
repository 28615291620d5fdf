// hya-connect: the connection hub, its runner and its diagnostic client.
#include <cstdio>
#include <unistd.h>

#include "main/command.hpp"
#include "main/version.hpp"

int main(int argc, char** argv) {
  hya::main::CommandTable commands{
      {"version", hya::main::versionCommand},
  };
  int status = hya::main::Start(argc, argv, commands);
  std::fflush(nullptr);
  // Tasks may still be parked on the pool; end without running static destructors under them.
  _exit(status);
}
