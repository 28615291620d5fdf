// A program with the real start-up and two stand-in commands, so that tests
// can watch the shared shutdown triggers from outside:
//   wait: prints "armed" on standard output, then waits until cancelled.
//   linger: like wait, but takes 30 s to wind down after cancellation.
//   fail: returns an error.
#include <cstdio>
#include <unistd.h>

#include "async/queue.hpp"
#include "main/command.hpp"

namespace {

hya::Task<hya::Error> WaitCancelled(hya::Context ctx) {
  std::fputs("armed\n", stdout);
  std::fflush(stdout);
  auto reason = std::get<0>(co_await hya::Select(hya::Done(ctx)));
  std::fprintf(stdout, "cancelled: %s\n", reason.Text().c_str());
  std::fflush(stdout);
  co_return hya::Error{};
}

hya::Task<hya::Error> Wait(hya::Context ctx, hya::CancelFunc, hya::main::Invocation) {
  return WaitCancelled(std::move(ctx));
}

hya::Task<hya::Error> Linger(hya::Context ctx, hya::CancelFunc, hya::main::Invocation) {
  co_await WaitCancelled(std::move(ctx));
  co_await hya::Select(hya::After(std::chrono::seconds(30)));
  co_return hya::Error{};
}

hya::Task<hya::Error> Fail(hya::Context, hya::CancelFunc, hya::main::Invocation inv) {
  co_return hya::Error::New("probe failed with " + inv.configPath);
}

}  // namespace

int main(int argc, char** argv) {
  hya::main::CommandTable commands{{"wait", Wait}, {"linger", Linger}, {"fail", Fail}};
  int status = hya::main::Start(argc, argv, commands);
  std::fflush(nullptr);
  _exit(status);
}
