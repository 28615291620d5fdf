/*
 * Runs one std::thread per object: CreateThread joins any earlier thread before starting
 * routine(parameter) and drops the routine's return value, WaitForThread joins it, and the
 * destructor joins whatever is still running.
 */
#include "apps/notifier/common/thread_adapter.hpp"

#include <cerrno>
#include <system_error>

#include "apps/notifier/common/debug_trace.hpp"

namespace hya::notifier {

CThreadAdapter::~CThreadAdapter() { (void)WaitForThread(); }

std::uint32_t CThreadAdapter::CreateThread(StartRoutine routine, void* parameter) {
  if (thread_.joinable()) (void)WaitForThread();
  try {
    thread_ = std::thread([routine, parameter] { (void)routine(parameter); });
  } catch (const std::system_error& e) {
    TRACE(kTraceError, kTraceUtility, "Failed to CreateThread [%d]", e.code().value());
    return 1;
  }
  return 0;
}

std::uint32_t CThreadAdapter::WaitForThread() {
  if (!thread_.joinable()) return 0;
  // Joining the calling thread itself would throw, so the case is traced with EDEADLK and answered
  // 1, and the thread stays joinable.
  if (thread_.get_id() == std::this_thread::get_id()) {
    TRACE(kTraceError, kTraceUtility, "Failed to WaitForSingleObject for a thread[%p] Ret=[%d], Error=[%d]",
          static_cast<const void*>(this), -1, EDEADLK);
    return 1;
  }
  thread_.join();
  return 0;
}

}  // namespace hya::notifier
