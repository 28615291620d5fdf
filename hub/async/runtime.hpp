// The process's task runtime: one thread pool that runs every task, timer and
// socket of the hub. Tasks are started in task groups (task_group.hpp); the
// program stops the pool once its groups have ended.
#pragma once

#include <exception>
#include <functional>
#include <future>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace hya {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

// The number of pool threads, 2 unless set; only before the pool's first use.
void SetRuntimeThreads(int n);

// The executor of the process-wide pool; its threads start on first use.
asio::any_io_executor IoExecutor();

// Stops the pool and joins its threads: the last step of a program, after
// every task group has ended. Handlers still queued are abandoned.
void StopRuntime();

// True on a pool thread. A pool thread works in turns: it waits for a handler,
// runs it and every other handler that is ready, runs the idle hook, and waits again.
bool OnPoolThread();

// Sets the work each pool thread does at the end of every turn (work that is
// cheaper done once per burst of handlers than once per handler, such as writing
// what they logged); empty for none. Once this returns, no thread runs the old one.
void SetIdleHook(std::function<void()> hook);

// Runs a task on the pool and blocks the calling thread (never a pool thread) until it ends.
template <class T>
T RunSync(Task<T> task) {
  return asio::co_spawn(IoExecutor(), std::move(task), asio::use_future).get();
}

}  // namespace hya
