#include "async/runtime.hpp"

#include <boost/asio/thread_pool.hpp>

namespace hya {

namespace {

int threads = 2;

asio::thread_pool& pool() {
  // Not destroyed: abandoned handlers (frames of tasks that outlived their
  // bound) must not run their destructors after the objects they refer to.
  static auto* pool = new asio::thread_pool(static_cast<std::size_t>(threads));
  return *pool;
}

}  // namespace

void SetRuntimeThreads(int n) { threads = n; }

asio::any_io_executor IoExecutor() { return pool().get_executor(); }

void StopRuntime() {
  pool().stop();
  pool().join();
}

}  // namespace hya
