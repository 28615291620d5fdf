// Test program for the runner. "runner NAME=MODE..." runs the runner with one
// child per argument (this program in child mode, started at once) and the
// test as its parent; "child MODE" is one such child:
//   exiting   says "exiting" and ends (an orderly end)
//   die       ends with status 3 at once
//   longline  writes a 70,000-byte line on standard error, then serves
//   auth      sends an "auth/mqtt" record for "hya", then serves
//   serve     reads records until goodbye or the end of input, each on standard error
#include <cstdio>
#include <string>
#include <unistd.h>

#include "main/command.hpp"
#include "run/runner.hpp"
#include "service/service.hpp"

namespace {

using namespace hya;

int serve() {
  service::Log("serving");
  Error e = service::Serve();
  service::Log("served: {}", e ? e.Text() : "goodbye");
  return 0;
}

int child(const std::string& mode) {
  if (mode == "exiting") {
    service::Exiting();
    return 0;
  }
  if (mode == "die") return 3;
  if (mode == "longline") {
    std::string line(70000, 'x');
    line += '\n';
    if (::write(2, line.data(), line.size()) < 0) return 1;
    return serve();
  }
  if (mode == "auth") {
    service::Send({.Topic = "auth/mqtt", .Name = "hya", .User = "hya", .Pass = "from-a-stranger"});
    return serve();
  }
  return serve();
}

Task<Error> runner(Context ctx, CancelFunc, main::Invocation, std::vector<std::string> children) {
  run::Config cfg;
  cfg.Version = "probe";
  cfg.LogFile = "probe";
  for (const auto& arg : children) {  // NAME=MODE
    auto eq = arg.find('=');
    cfg.Services[arg.substr(0, eq)] = run::Service{.Args = {"child", arg.substr(eq + 1)}, .BootOnStart = true};
  }
  cfg.Parent = run::Service{.NeedHubAuth = true};
  co_return co_await run::Services(ctx, cfg);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "child") return child(argv[2]);
  std::vector<std::string> children(argv + 2, argv + argc);
  // The shared start-up reads argv[2] as a configuration path; the runner needs the rest.
  hya::main::CommandTable table{{"runner", [children](hya::Context c, hya::CancelFunc f, hya::main::Invocation i) {
                                   return runner(std::move(c), std::move(f), std::move(i), children);
                                 }}};
  int status = hya::main::Start(argc, argv, table);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
