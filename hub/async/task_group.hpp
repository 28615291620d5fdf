// A group of tasks and threads that end together. Every task of a group runs
// under the group's context; Cancel ends that context, and Wait awaits the end
// of every member within a bound. A component starts work only in a group it
// owns and ends that group in its Close, so nothing it started outlives it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "async/context.hpp"
#include "async/runtime.hpp"

namespace hya {

class TaskGroup {
 public:
  // A group whose context ends with parent's too.
  explicit TaskGroup(const Context& parent = Context());
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Cancels the group and joins its threads; tasks still running keep only the
  // group's shared state, never the owner.
  ~TaskGroup();

  // Ends when the group is cancelled or its parent ends.
  const Context& Ctx() const { return ctx_; }
  bool Cancelled() const { return ctx_.IsDone(); }

  // Starts task on the pool as a member named what (a text that lives as long
  // as the program). Once the group is cancelled nothing starts: false, and the
  // task is destroyed without running.
  bool Spawn(const char* what, Task<> task);
  // Starts fn on a thread of its own, a member like a task; joined by the destructor.
  bool Thread(const char* what, std::function<void()> fn);

  void Cancel();

  // Waits until no member runs, at most bound; true when all have ended.
  Task<bool> Wait(Clock::duration bound) const;
  // The same, blocking the calling thread (never a thread of the pool).
  bool WaitSync(Clock::duration bound) const;

  std::size_t Running() const;
  // The members still running, as "name xN, ...", for a log line.
  std::string Describe() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace hya
