// Test program for the runner. "runner NAME=MODE..." runs the runner with one
// child per argument (this program in child mode, started at once) and the
// test as its parent; "child MODE" is one such child:
//   exiting   says "exiting" and ends (an orderly end)
//   die       ends with status 3 at once
//   longline  writes a 70,000-byte line and then "after the long line" on standard error, then serves
//   auth      sends an "auth/mqtt" record for "hya", then serves
//   serve     reads records until goodbye or the end of input, each on standard error
//   chatty    serves, and logs "chat N" lines, N from 0, thousands a second meanwhile
// The runner reports on standard error how many threads the process had before
// and after the runner ran.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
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
    (void)service::Exiting();  // a broken standard output shows as an unexpected end
    return 0;
  }
  if (mode == "die") return 3;
  if (mode == "longline") {
    std::string line(70000, 'x');
    line += "\nafter the long line\n";
    if (::write(2, line.data(), line.size()) < 0) return 1;
    return serve();
  }
  if (mode == "chatty") {
    std::jthread chat([](std::stop_token stop) {
      for (long n = 0; !stop.stop_requested(); ++n) {
        service::Log("chat {}", n);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
    return serve();
  }
  if (mode == "auth") {
    (void)service::Send({.Topic = "auth/mqtt", .Name = "hya", .User = "hya", .Pass = "from-a-stranger"});  // as above
    return serve();
  }
  return serve();
}

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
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
  const std::size_t before = threadCount();
  Error e = co_await run::Services(ctx, cfg);
  // A joined thread may stay listed for a moment after it ended.
  std::size_t after = threadCount();
  for (int i = 0; i < 100 && after > before; ++i, after = threadCount()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::fprintf(stderr, "threads before:%zu after:%zu\n", before, after);
  co_return e;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "child") {
    const int status = child(argv[2]);
    hya::service::Default().Flush();
    return status;
  }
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
