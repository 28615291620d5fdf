#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hmd/hmd.hpp"
#include "main/command.hpp"
#include "main/version.hpp"
#include "platform/process.hpp"

namespace hya::main {

namespace {

void WriteErr(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The first SIGINT or SIGTERM cancels; the handlers then go back to the
// default, so a second one ends the process at once.
void WatchInterrupts(CancelFunc cancel) {
  auto signals = std::make_shared<asio::signal_set>(IoExecutor(), SIGINT, SIGTERM);
  Spawn([](std::shared_ptr<asio::signal_set> signals, CancelFunc cancel) -> Task<> {
    auto [ec, signo] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    signals->clear();
    if (!ec) cancel();
  }(signals, std::move(cancel)));
}

// Cancels with a message when process pid ends; not armed when pid cannot be opened.
void WatchProcess(int pid, std::string message, CancelFunc cancel) {
  auto fd = platform::OpenProcessForWait(pid);
  if (!fd) return;
  auto exited = std::make_shared<asio::posix::stream_descriptor>(IoExecutor(), *fd);
  Spawn([](std::shared_ptr<asio::posix::stream_descriptor> exited, std::string message, CancelFunc cancel) -> Task<> {
    auto [ec] = co_await exited->async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    WriteErr(message);
    cancel();
  }(exited, std::move(message), std::move(cancel)));
}

}  // namespace

int Start(int argc, char** argv, const CommandTable& commands) {
  Invocation inv{argv[0], argc > 2 ? argv[2] : ""};
  if (argc < 2) {
    WriteErr(VersionLine(inv.program));
    return 0;
  }

  auto [ctx, cancel] = WithCancel(Context());
  WatchInterrupts(cancel);
  int parent = getppid();
  WatchProcess(parent, "shutting down due to parent exit", cancel);
  WatchProcess(hmd::Getppid(parent), "shutting down due to grand parent exit", cancel);

  auto it = commands.find(std::string_view(argv[1]));
  Error err = it == commands.end() ? Error::New(fmt::format("unknown command: {}", argv[1]))
                                   : RunSync(it->second(ctx, cancel, inv));
  if (err) {
    WriteErr(err.Text());
    return 1;
  }
  return 0;
}

}  // namespace hya::main
