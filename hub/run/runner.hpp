// The service runner: starts named child services, talks with them through
// the record protocol, logs their standard error, restarts a child that ends
// unexpectedly (twice; the third end puts it in "support") and relays the
// hub's credentials to the services they name or to the runner's parent.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "async/context.hpp"
#include "main/command.hpp"

namespace hya::run {

struct Service {
  std::string Path;  // "" = this executable
  std::string Dir;
  std::vector<std::string> Args;
  std::vector<std::string> Env;  // empty = the runner's environment
  bool BootOnStart = false;
  bool NeedHubAuth = false;
};

struct Config {
  std::string Version;
  std::string LogFile;  // base of the log file names
  std::map<std::string, Service> Services;
  std::optional<Service> Parent;  // the process that started the runner
};

// Runs until no child is left. Fails only when a service started at once
// cannot be started or this executable cannot be found.
Task<Error> Services(Context ctx, Config cfg);

// The "main" command: the hub as the one child, logs under "diag/hya-connect".
Task<Error> Run(Context ctx, CancelFunc cancel, main::Invocation inv);

}  // namespace hya::run
