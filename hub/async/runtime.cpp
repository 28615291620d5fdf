#include "async/runtime.hpp"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/thread_pool.hpp>

namespace hya {

asio::any_io_executor IoExecutor() {
  // Never destroyed: tasks may still be parked when static destructors run.
  static auto* pool = new asio::thread_pool(2);
  return pool->get_executor();
}

void Spawn(Task<> task) {
  asio::co_spawn(IoExecutor(), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      std::fprintf(stderr, "task failed: %s\n", x.what());
    } catch (...) {
      std::fprintf(stderr, "task failed\n");
    }
    std::abort();
  });
}

}  // namespace hya
