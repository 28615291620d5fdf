// Hands items to a queue in order without ever blocking the giver. An item that
// finds the queue full waits in a backlog, which one task of the owner's group
// moves into the queue as room appears; that task ends with the group, and so
// does everything still in the backlog. fed, if given, runs after each item
// lands in the queue, on the thread that put it there, with no lock held.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "async/queue.hpp"
#include "async/task_group.hpp"

namespace hya {

template <class T>
class Feeder : public std::enable_shared_from_this<Feeder<T>> {
 public:
  Feeder(std::shared_ptr<Queue<T>> queue, std::shared_ptr<TaskGroup> group, std::function<void()> fed = {})
      : queue_(std::move(queue)), group_(std::move(group)), fed_(std::move(fed)) {}

  // False when the item was dropped because the group has ended.
  bool Put(T item) {
    bool landed = false;
    {
      std::lock_guard lock(mu_);
      if (group_->Cancelled()) return false;
      landed = !draining_ && queue_->TrySend(item);
      if (!landed) {
        if (!backlog_) backlog_ = std::make_unique<std::deque<T>>();
        backlog_->push_back(std::move(item));
        if (draining_) return true;
        draining_ = true;
      }
    }
    if (landed) {
      if (fed_) fed_();
      return true;
    }
    // Started outside the lock: a new task may run at once on this thread.
    if (group_->Spawn("queue backlog", drain(this->shared_from_this()))) return true;
    abandon();
    return false;
  }

 private:
  // The group has ended: what waits in the backlog is dropped.
  void abandon() {
    std::lock_guard lock(mu_);
    backlog_.reset();
    draining_ = false;
  }

  static Task<> drain(std::shared_ptr<Feeder> self) {
    const Context ended = self->group_->Ctx();
    for (;;) {
      T item;
      if (ended.IsDone()) {
        self->abandon();
        co_return;
      }
      {
        std::lock_guard lock(self->mu_);
        if (!self->backlog_ || self->backlog_->empty()) {
          self->backlog_.reset();  // caught up: the next burst makes a new one
          self->draining_ = false;
          co_return;
        }
        item = std::move(self->backlog_->front());
        self->backlog_->pop_front();
      }
      auto r = co_await Select(hya::Put(*self->queue_, std::move(item)), Done(ended));
      if (r.index() != 0 || !std::get<0>(r)) {
        self->abandon();
        co_return;
      }
      if (self->fed_) self->fed_();
    }
  }

  mutable std::mutex mu_;
  std::shared_ptr<Queue<T>> queue_;
  std::shared_ptr<TaskGroup> group_;
  const std::function<void()> fed_;
  // Made when an item meets a full queue (most receivers keep up and never need
  // one); dropped once drained, or with what it holds when the group ends.
  std::unique_ptr<std::deque<T>> backlog_;
  bool draining_ = false;
};

}  // namespace hya
