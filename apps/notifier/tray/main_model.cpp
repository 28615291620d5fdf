/*
 * Keeps the main dialog's status, component list, capped event lists and toast timers, and
 * forwards each change to the View. Every handler updates state under mutex_ and copies what the
 * view needs. It calls the View only after the lock is released, so view code reading back through
 * the getters cannot block on the same mutex. Each event kind has its own deque, trimmed to
 * kEventListLimit from the oldest end. Whether a toast is shown is decided under the lock from
 * notification_setting_ and that kind's last-toast time.
 */
#include "apps/notifier/tray/main_model.hpp"

#include <unistd.h>

#include "apps/notifier/common/debug_trace.hpp"

namespace hya::notifier {

// For example, uid 1000 gives "1000".
std::string CurrentUserSid() { return std::to_string(getuid()); }

MainDialogModel::MainDialogModel(View& view, Clock& clock, std::string user_sid, std::uint32_t notification_setting)
    : view_(view), clock_(clock), user_sid_(std::move(user_sid)), notification_setting_(notification_setting) {}

void MainDialogModel::ApplyAgentStatus(const AgentStatus& status) {
  // The copy made under the lock lets RefreshStatus run without holding mutex_, and the components
  // are sent from the argument for the same reason.
  StatusState shown;
  {
    std::lock_guard lock(mutex_);
    status_.features = status.features;
    status_.flags = status.flags;
    status_.unknown = false;
    status_.scanner = status.scanner;
    components_ = status.components;
    shown = status_;
  }
  view_.RefreshStatus(shown);
  view_.RefreshComponents(status.components);
}

void MainDialogModel::ResetToUnknown() {
  StatusState shown;
  {
    std::lock_guard lock(mutex_);
    // Only the unknown flag, features and components are reset, so flags and scanner keep their
    // last values.
    status_.unknown = true;
    status_.features.clear();
    components_.clear();
    shown = status_;
  }
  view_.RefreshStatus(shown);
  view_.RefreshComponents({});
}

bool MainDialogModel::TakeToastSlot(std::uint64_t now, std::optional<std::uint64_t>& last_toast_ms) {
  // The first call always takes the slot. After that, 5000 ms must pass: a toast at 10000 blocks
  // one at 14999 but allows one at 15000. A refused call does not restart the timer, and a clock
  // going backwards wraps the difference to a large value, which allows the toast.
  if (last_toast_ms && now - *last_toast_ms < kToastIntervalMs) return false;
  last_toast_ms = now;
  return true;
}

namespace {

// Appends an event to its list, which keeps the newest kEventListLimit: the list's length.
template <class Event>
std::size_t AppendKeepingNewest(std::deque<Event>& list, const Event& event) {
  // With 100 stored, adding one drops the oldest and returns 100.
  list.push_back(event);
  while (list.size() > kEventListLimit) list.pop_front();
  return list.size();
}

}  // namespace

void MainDialogModel::AddAntiMalwareEvent(const AntiMalwareEvent& event) {
  // The clock is read before locking, so Clock is never called while mutex_ is held.
  const std::uint64_t now = clock_.NowMs();
  std::size_t size = 0;
  std::optional<AntiMalwareToast> toast;
  {
    std::lock_guard lock(mutex_);
    last_event_ = EventKind::AntiMalware;
    size = AppendKeepingNewest(anti_malware_, event);
    if ((notification_setting_ & kNotifyAntiMalware) != 0 && TakeToastSlot(now, last_am_toast_ms_)) {
      // With multiple_spyware set, the toast carries an empty file name and the multiple flag
      // instead of one resource's name.
      const bool multiple = event.multiple_spyware != 0;
      toast = AntiMalwareToast{event.malware, multiple ? std::string() : FileNamePart(event.infected_resource),
                               multiple};
    }
  }
  view_.AntiMalwareAdded(event, size);
  if (toast) view_.ShowToast(*toast);
}

void MainDialogModel::AddWebReputationEvent(const WebReputationEvent& event) {
  const std::uint64_t now = clock_.NowMs();
  std::size_t size = 0;
  std::optional<WebReputationToast> toast;
  {
    std::lock_guard lock(mutex_);
    last_event_ = EventKind::WebReputation;
    size = AppendKeepingNewest(web_reputation_, event);
    if ((notification_setting_ & kNotifyWebReputation) != 0 && TakeToastSlot(now, last_wrs_toast_ms_)) {
      toast = WebReputationToast{ShortenAddress(event.url), event.risk_level};
    }
  }
  view_.WebReputationAdded(event, size);
  if (toast) view_.ShowToast(*toast);
}

void MainDialogModel::ChannelConnected() { view_.Connected(); }

void MainDialogModel::ChannelDisconnected(std::uint32_t code) { view_.Disconnected(code); }

bool MainDialogModel::IsForThisUser(std::string_view user_sid) const {
  return user_sid.empty() || user_sid == user_sid_;
}

StatusState MainDialogModel::Status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::vector<ComponentRecord> MainDialogModel::Components() const {
  std::lock_guard lock(mutex_);
  return components_;
}

std::vector<AntiMalwareEvent> MainDialogModel::AntiMalwareEvents() const {
  std::lock_guard lock(mutex_);
  // The deque is copied into a vector, oldest first.
  return {anti_malware_.begin(), anti_malware_.end()};
}

std::vector<WebReputationEvent> MainDialogModel::WebReputationEvents() const {
  std::lock_guard lock(mutex_);
  return {web_reputation_.begin(), web_reputation_.end()};
}

EventKind MainDialogModel::LastEventKind() const {
  std::lock_guard lock(mutex_);
  return last_event_;
}

std::uint32_t MainDialogModel::NotificationSetting() const {
  std::lock_guard lock(mutex_);
  return notification_setting_;
}

void MainDialogModel::SetNotificationSetting(std::uint32_t setting) {
  std::lock_guard lock(mutex_);
  notification_setting_ = setting;
}

}  // namespace hya::notifier
