// CThreadAdapter: one thread, started at once and waited for by its owner.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

namespace hya::notifier {

class CThreadAdapter {
 public:
  using StartRoutine = std::uint32_t (*)(void* parameter);

  CThreadAdapter() = default;
  ~CThreadAdapter();  // a thread still running is waited for
  CThreadAdapter(const CThreadAdapter&) = delete;
  CThreadAdapter& operator=(const CThreadAdapter&) = delete;

  // Starts routine(parameter): 0, or 1 after the trace "Failed to CreateThread [%d]".
  std::uint32_t CreateThread(StartRoutine routine, void* parameter);
  // Waits without a time-out: 0, and 0 at once when there is no thread; 1
  // after a trace when the wait fails (the thread waiting for itself).
  std::uint32_t WaitForThread();
  bool HasThread() const { return thread_.joinable(); }

 private:
  std::thread thread_;
};

}  // namespace hya::notifier
