// The watchdog's last monitor messages, shown on control 132: at most eleven
// texts of at most 255 characters, oldest first, guarded by one lock.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace hya::monitor {

class RecentMessages {
 public:
  static constexpr std::size_t kKept = 11;
  static constexpr std::size_t kMaxText = 255;

  // Appends text (cut to kMaxText), dropping the oldest when eleven are kept.
  void Add(std::string text) {
    if (text.size() > kMaxText) text.resize(kMaxText);
    std::lock_guard lock(mutex_);
    if (texts_.size() >= kKept) texts_.pop_front();
    texts_.push_back(std::move(text));
  }

  // Passes every text, oldest first, to out while holding the lock.
  void Show(const std::function<void(const std::string&)>& out) const {
    std::lock_guard lock(mutex_);
    for (const auto& t : texts_) out(t);
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> texts_;
};

}  // namespace hya::monitor
