#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "async/queue.hpp"
#include "async/task_group.hpp"
#include "main/heap.hpp"
#include "main/command.hpp"
#include "main/parents.hpp"
#include "main/usage.hpp"
#include "main/version.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"

namespace hya::main {

namespace {

using namespace std::chrono_literals;

// How long the end of the program waits for its watchers.
constexpr auto kWatchersBound = 2s;
// How often the program looks for free heap to return.
constexpr auto kHeapPeriod = 2s;

void WriteErr(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// An Asio object waited on with a plain completion handler; starting the wait,
// cancelling it and clearing the object happen under its mutex, so the thread
// that cancels never meets the wait's own thread inside the object.
template <class Waitable>
struct Guarded {
  std::mutex mu;
  Waitable object;
  template <class... A>
  explicit Guarded(A&&... a) : object(IoExecutor(), std::forward<A>(a)...) {}
};

// Waits until the guarded object's wait completes (true: without error) or ended ends (false).
template <class Waitable, class StartWait>
Task<bool> waitOrEnd(const Context& ended, std::shared_ptr<Guarded<Waitable>> g, StartWait start) {
  auto [fired, fire] = WithCancel(Context());
  {
    std::lock_guard lock(g->mu);
    start(g->object, [fire = fire](boost::system::error_code ec) {
      if (!ec) fire();
    });
  }
  auto stop = ended.OnDone([g](Error) {
    std::lock_guard lock(g->mu);
    g->object.cancel();
  });
  auto r = co_await Select(Done(fired), Done(ended));
  co_return r.index() == 0;
}

// The first SIGINT or SIGTERM (those that came together) cancels; a later one
// ends the process at once, as its default action does.
Task<> watchInterrupts(Context ended, std::shared_ptr<const platform::SignalFd> taken, CancelFunc cancel) {
  auto signals = std::make_shared<Guarded<asio::posix::stream_descriptor>>(taken->fd());
  auto start = [](asio::posix::stream_descriptor& d, auto done) {
    d.async_wait(asio::posix::descriptor_base::wait_read, [done](boost::system::error_code ec) { done(ec); });
  };
  for (bool first = true; co_await waitOrEnd(ended, signals, start); first = false) {
    while (auto s = taken->Take())
      if (!first) platform::EndAsSignal(s->signo);
    if (first) cancel();
  }
  std::lock_guard lock(signals->mu);
  (void)signals->object.release();  // the descriptor is taken's to close
}

// Cancels with a message when the process behind the descriptor ends.
Task<> waitForExit(Context ended, int fd, std::string message, CancelFunc cancel) {
  auto exited = std::make_shared<Guarded<asio::posix::stream_descriptor>>(fd);
  auto start = [](asio::posix::stream_descriptor& d, auto done) {
    d.async_wait(asio::posix::descriptor_base::wait_read, [done](boost::system::error_code ec) { done(ec); });
  };
  if (!co_await waitOrEnd(ended, exited, start)) co_return;
  WriteErr(message);
  cancel();
}

// Watches the process behind fd (taken over); not armed when fd is -1.
void watchProcess(TaskGroup& watchers, int fd, std::string message, const CancelFunc& cancel) {
  if (fd < 0) return;
  (void)watchers.Spawn("process watcher", waitForExit(watchers.Ctx(), fd, std::move(message), cancel));
}

}  // namespace

int Start(int argc, char** argv, const CommandTable& commands) {
  const Parents parents = TakeParents();
  KeepFreedHeapForReuse();  // before any thread allocates
  Invocation inv{argv[0], argc > 2 ? argv[2] : ""};
  if (argc < 2) {
    WriteErr(VersionLine(inv.program));
    return 0;
  }
  if (IsHelpRequest(argv[1])) {  // answered before any watcher or task starts
    std::string usage = UsageText(inv.program);
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return 0;
  }
  // Writes to a closed standard error or output fail; they do not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (parents.parentGone) {
    WriteErr("shutting down due to parent exit");
    return 0;
  }
  // Held before any thread starts: every thread leaves them to the watcher.
  const std::vector<int> interrupts{SIGINT, SIGTERM};
  platform::HoldSignals(interrupts);

  auto [ctx, cancel] = WithCancel(Context());
  Error err;
  {
    TaskGroup watchers;
    if (auto taken = platform::SignalFd::Open(interrupts))
      (void)watchers.Spawn("interrupt watcher",
                           watchInterrupts(watchers.Ctx(), std::make_shared<const platform::SignalFd>(std::move(*taken)), cancel));
    (void)watchers.Spawn("heap return", ReturnFreeHeap(watchers.Ctx(), kHeapPeriod));
    watchProcess(watchers, parents.parentFd, "shutting down due to parent exit", cancel);
    watchProcess(watchers, parents.grandparentFd, "shutting down due to grand parent exit", cancel);

    auto it = commands.find(std::string_view(argv[1]));
    err = it == commands.end() ? Error::New(fmt::format("unknown command: {}", argv[1]))
                               : RunSync(it->second(ctx, cancel, inv));
    watchers.Cancel();
    if (!watchers.WaitSync(kWatchersBound)) WriteErr("still running: " + watchers.Describe());
  }
  platform::ReleaseSignals(interrupts);  // from here their default action: one that came meanwhile ends us now
  if (err) {
    WriteErr(err.Text());
    return 1;
  }
  return 0;
}

}  // namespace hya::main
