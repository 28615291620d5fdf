// Hands items to a queue in order without ever blocking the giver. An item that
// finds the queue full waits in a backlog, which one task of the owner's group
// moves into the queue as room appears; that task ends with the group, and so
// does everything still in the backlog. fed, if given, runs after each item
// lands in the queue, on the thread that put it there, with no lock held.
//
// The backlog is bounded by a number of items and by the sum of their costs
// (what each holds in memory, by the cost function); an item that does not fit
// is dropped, and full, if given, runs then, on the giver's thread, with no lock held.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

#include "async/queue.hpp"
#include "async/task_group.hpp"

namespace hya {

template <class T>
class Feeder : public std::enable_shared_from_this<Feeder<T>> {
 public:
  struct Bound {
    std::size_t items = std::numeric_limits<std::size_t>::max();
    std::size_t cost = std::numeric_limits<std::size_t>::max();
  };
  using CostFunc = std::function<std::size_t(const T&)>;

  Feeder(std::shared_ptr<Queue<T>> queue, std::shared_ptr<TaskGroup> group, std::function<void()> fed = {},
         Bound bound = {}, CostFunc cost = {}, std::function<void()> full = {})
      : queue_(std::move(queue)), group_(std::move(group)), fed_(std::move(fed)), bound_(bound),
        cost_(std::move(cost)), full_(std::move(full)) {}

  // False when the item was dropped: the group has ended, or the backlog is full.
  bool Put(T item) {
    enum { kLanded, kBacklogged, kDrain, kFull } what;
    {
      std::lock_guard lock(mu_);
      if (group_->Cancelled()) return false;
      if (!draining_ && queue_->TrySend(item)) {
        what = kLanded;
      } else if (const std::size_t cost = costOf(item); !fits(cost)) {
        what = kFull;
      } else {
        if (!backlog_) backlog_ = std::make_unique<std::deque<T>>();
        backlog_->push_back(std::move(item));
        backlogCost_ += cost;
        what = draining_ ? kBacklogged : kDrain;
        draining_ = true;
      }
    }
    switch (what) {
      case kLanded:
        if (fed_) fed_();
        return true;
      case kBacklogged: return true;
      case kFull:
        if (full_) full_();
        return false;
      case kDrain: break;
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
    backlogCost_ = 0;
    draining_ = false;
  }
  std::size_t costOf(const T& item) const { return cost_ ? cost_(item) : sizeof(T); }
  // Whether an item of cost has room in the backlog (mu_ held).
  bool fits(std::size_t cost) const {
    const std::size_t held = backlog_ ? backlog_->size() : 0;
    return held < bound_.items && cost <= bound_.cost - std::min(bound_.cost, backlogCost_);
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
          self->backlogCost_ = 0;
          self->draining_ = false;
          co_return;
        }
        item = std::move(self->backlog_->front());
        self->backlog_->pop_front();
        self->backlogCost_ -= std::min(self->backlogCost_, self->costOf(item));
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
  const Bound bound_;
  const CostFunc cost_;
  const std::function<void()> full_;
  // Made when an item meets a full queue (most receivers keep up and never need
  // one); dropped once drained, or with what it holds when the group ends.
  std::unique_ptr<std::deque<T>> backlog_;
  std::size_t backlogCost_ = 0;  // of what backlog_ holds
  bool draining_ = false;
};

}  // namespace hya
