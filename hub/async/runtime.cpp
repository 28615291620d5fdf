#include "async/runtime.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace hya {

namespace {

int threads = 2;
thread_local bool onPool = false;

// The idle hook; `set` lets a turn skip the lock when there is none.
struct IdleHook {
  std::mutex mu;
  std::function<void()> fn;
  std::atomic<bool> set{false};

  void Run() {
    if (!set.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu);
    if (fn) fn();
  }
};

IdleHook& idleHook() {
  static auto* hook = new IdleHook();  // pool threads may run it until they are joined
  return *hook;
}

class Pool {
 public:
  explicit Pool(int n) : ctx_(n), work_(ctx_.get_executor()) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Run(); });
  }
  asio::any_io_executor Executor() { return ctx_.get_executor(); }
  void Stop() {
    ctx_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  // A turn: wait for a handler, run it and every other one that is ready, then
  // the idle hook, before waiting again.
  void Run() {
    onPool = true;
    while (ctx_.run_one() != 0) {
      (void)ctx_.poll();  // the count of handlers run does not matter here
      idleHook().Run();
    }
  }

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

Pool& pool() {
  // Not destroyed: abandoned handlers (frames of tasks that outlived their
  // bound) must not run their destructors after the objects they refer to.
  static auto* pool = new Pool(threads);
  return *pool;
}

}  // namespace

void SetRuntimeThreads(int n) { threads = n; }

asio::any_io_executor IoExecutor() { return pool().Executor(); }

void StopRuntime() { pool().Stop(); }

bool OnPoolThread() { return onPool; }

void SetIdleHook(std::function<void()> hook) {
  IdleHook& h = idleHook();
  std::lock_guard lock(h.mu);
  h.fn = std::move(hook);
  h.set.store(static_cast<bool>(h.fn), std::memory_order_release);
}

}  // namespace hya
