#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/task_group.hpp"
#include "hmd/hmd.hpp"
#include "main/command.hpp"
#include "main/version.hpp"
#include "platform/process.hpp"

namespace hya::main {

namespace {

using namespace std::chrono_literals;

// How long the end of the program waits for its watchers.
constexpr auto kWatchersBound = 2s;

void WriteErr(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// An Asio object used only on its strand: its watcher task runs there, and its
// cancellation is posted there, so no two threads touch it at once.
template <class Waitable>
struct OnStrand {
  asio::any_io_executor strand;
  Waitable object;
  template <class... A>
  explicit OnStrand(asio::any_io_executor s, A&&... a) : strand(s), object(s, std::forward<A>(a)...) {}
};

// Arranges for the object's waits to be cancelled once ended ends.
template <class Waitable>
Context::Subscription cancelWhenDone(const Context& ended, const std::shared_ptr<OnStrand<Waitable>>& w) {
  return ended.OnDone([w](Error) { asio::post(w->strand, [w] { w->object.cancel(); }); });
}

// The first SIGINT or SIGTERM cancels; the handlers then go back to the
// default, so a second one ends the process at once.
Task<> watchInterrupts(Context ended, CancelFunc cancel) {
  auto signals = std::make_shared<OnStrand<asio::signal_set>>(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  auto sub = cancelWhenDone(ended, signals);
  auto [ec, signo] = co_await signals->object.async_wait(asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  signals->object.clear(ignored);  // back to the default handlers, whatever the outcome
  if (!ec) cancel();
}

// Cancels with a message when the process behind the descriptor ends.
Task<> waitForExit(Context ended, int fd, std::string message, CancelFunc cancel) {
  auto exited = std::make_shared<OnStrand<asio::posix::stream_descriptor>>(co_await asio::this_coro::executor, fd);
  auto sub = cancelWhenDone(ended, exited);
  auto [ec] = co_await exited->object.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  WriteErr(message);
  cancel();
}

// Watches process pid; not armed when pid cannot be opened.
void watchProcess(TaskGroup& watchers, int pid, std::string message, const CancelFunc& cancel) {
  auto fd = platform::OpenProcessForWait(pid);
  if (!fd) return;
  (void)watchers.Spawn("process watcher", waitForExit(watchers.Ctx(), *fd, std::move(message), cancel),
                       asio::make_strand(IoExecutor()));
}

}  // namespace

int Start(int argc, char** argv, const CommandTable& commands) {
  Invocation inv{argv[0], argc > 2 ? argv[2] : ""};
  if (argc < 2) {
    WriteErr(VersionLine(inv.program));
    return 0;
  }

  auto [ctx, cancel] = WithCancel(Context());
  Error err;
  {
    TaskGroup watchers;
    (void)watchers.Spawn("interrupt watcher", watchInterrupts(watchers.Ctx(), cancel), asio::make_strand(IoExecutor()));
    int parent = getppid();
    watchProcess(watchers, parent, "shutting down due to parent exit", cancel);
    watchProcess(watchers, hmd::Getppid(parent), "shutting down due to grand parent exit", cancel);

    auto it = commands.find(std::string_view(argv[1]));
    err = it == commands.end() ? Error::New(fmt::format("unknown command: {}", argv[1]))
                               : RunSync(it->second(ctx, cancel, inv));
    watchers.Cancel();
    if (!watchers.WaitSync(kWatchersBound)) WriteErr("still running: " + watchers.Describe());
  }
  if (err) {
    WriteErr(err.Text());
    return 1;
  }
  return 0;
}

}  // namespace hya::main
