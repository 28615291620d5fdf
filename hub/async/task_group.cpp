/*
 * Keeps count of member coroutines and threads so that a group can be cancelled, awaited until
 * idle, and described. All bookkeeping lives in a shared State that each member's completion
 * holds, so a member may end after the TaskGroup object is gone. Enter registers a member and
 * Leave unregisters it, waking WaitSync through the condition variable and Wait through the idle
 * context. Cancel refuses new members and cancels the group's context; the destructor then joins
 * the threads.
 */
#include "async/task_group.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "async/fatal.hpp"
#include "async/queue.hpp"

namespace hya {

struct TaskGroup::State {
  mutable std::mutex mu;
  mutable std::condition_variable idle_cv;
  bool closed = false;  // cancelled: no new members
  std::size_t count = 0;
  std::map<const char*, std::size_t> running;  // by name
  Context idle;  // ends when count falls to 0; renewed when it rises from 0
  CancelFunc signal_idle;
  std::vector<std::thread> threads;

  // Registers a member; false once the group is closed.
  bool Enter(const char* what) {
    std::lock_guard lock(mu);
    if (closed) return false;
    // Only the first member after an idle spell makes a new idle context; later members share it.
    if (count++ == 0) std::tie(idle, signal_idle) = WithCancel(Context());
    ++running[what];
    return true;
  }

  void Leave(const char* what) {
    CancelFunc signal;
    {
      std::lock_guard lock(mu);
      // running is keyed by pointer, so equal names at different addresses are counted apart.
      if (auto it = running.find(what); it != running.end() && --it->second == 0) running.erase(it);
      if (--count == 0) signal = std::move(signal_idle);
      idle_cv.notify_all();
    }
    // The cancel runs after mu is released, so whatever it wakes can take mu.
    if (signal) signal();
  }
};

namespace {

[[noreturn]] void taskFailed(const char* what, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    Abort(fmt::format("task {} failed: {}", what, x.what()));
  } catch (...) {
    Abort(fmt::format("task {} failed", what));
  }
}

}  // namespace

TaskGroup::TaskGroup(const Context& parent) : state_(std::make_shared<State>()) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

TaskGroup::~TaskGroup() {
  Cancel();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mu);
    // The threads are taken out under mu and joined outside it, since each ending thread takes mu
    // in Leave.
    threads.swap(state_->threads);
  }
  for (auto& t : threads) {
    // Joining the calling thread itself would throw std::system_error.
    if (t.get_id() == std::this_thread::get_id()) t.detach();  // a member ending its own group
    else t.join();
  }
}

bool TaskGroup::Spawn(const char* what, Task<> task) {
  if (!state_->Enter(what)) return false;
  asio::co_spawn(IoExecutor(), std::move(task), [state = state_, what](std::exception_ptr e) {
    // A failed task aborts the process, so Leave is not reached.
    if (e) taskFailed(what, e);
    state->Leave(what);
  });
  return true;
}

bool TaskGroup::Thread(const char* what, std::function<void()> fn) {
  if (!state_->Enter(what)) return false;
  std::thread t([state = state_, what, fn = std::move(fn)] {
    fn();
    state->Leave(what);
  });
  std::lock_guard lock(state_->mu);
  state_->threads.push_back(std::move(t));
  return true;
}

void TaskGroup::Cancel() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  cancel_();
}

Task<bool> TaskGroup::Wait(Clock::duration bound) const {
  Context idle;
  {
    std::lock_guard lock(state_->mu);
    if (state_->count == 0) co_return true;
    idle = state_->idle;
  }
  auto r = co_await Select(Done(idle), After(bound));
  // Index 0 means the group went idle before the bound passed.
  co_return r.index() == 0;
}

bool TaskGroup::WaitSync(Clock::duration bound) const {
  std::unique_lock lock(state_->mu);
  return state_->idle_cv.wait_for(lock, bound, [&] { return state_->count == 0; });
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->count;
}

std::string TaskGroup::Describe() const {
  std::lock_guard lock(state_->mu);
  std::string out;
  for (const auto& [name, n] : state_->running) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} x{}", name, n);
  }
  return out;
}

}  // namespace hya
