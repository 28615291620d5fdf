// MainDialogModel: the main dialog's state and the handlers the UI client
// thread calls: the status (agent flags, unknown and scanner flags, feature
// list), the component list, the newest 100 anti-malware and web-reputation
// events, the kind of the last event, and the toasts (at most one per kind
// every 5000 ms on the injected clock, when the "Notification" setting
// enables that kind).
//
// Written by the UI client thread, read by the UI thread: one mutex guards
// the state, and the View is called after the lock is released, from the
// thread that made the change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/notifier/channel/notification_records.hpp"
#include "apps/notifier/common/clock.hpp"
#include "apps/notifier/tray/notification_setting.hpp"
#include "apps/notifier/tray/view.hpp"

namespace hya::notifier {

// The user the tray program runs for, as events name it in "userSid": the
// decimal uid of the process.
std::string CurrentUserSid();

inline constexpr std::size_t kEventListLimit = 100;
inline constexpr std::uint64_t kToastIntervalMs = 5000;

enum class EventKind { AntiMalware, WebReputation };

class MainDialogModel {
 public:
  MainDialogModel(View& view, Clock& clock, std::string user_sid, std::uint32_t notification_setting);
  MainDialogModel(const MainDialogModel&) = delete;
  MainDialogModel& operator=(const MainDialogModel&) = delete;

  // Handlers (the UI client thread).
  void ApplyAgentStatus(const AgentStatus& status);
  // No status for too long: unknown, feature and component lists empty.
  void ResetToUnknown();
  void AddAntiMalwareEvent(const AntiMalwareEvent& event);
  void AddWebReputationEvent(const WebReputationEvent& event);
  void ChannelConnected();
  void ChannelDisconnected(std::uint32_t code);

  // True when an event for user_sid belongs to this tray program's user
  // (an empty one belongs to every user).
  bool IsForThisUser(std::string_view user_sid) const;

  // Readers (the UI thread): copies of the state now.
  StatusState Status() const;
  std::vector<ComponentRecord> Components() const;
  std::vector<AntiMalwareEvent> AntiMalwareEvents() const;  // oldest first
  std::vector<WebReputationEvent> WebReputationEvents() const;  // oldest first
  EventKind LastEventKind() const;
  std::uint32_t NotificationSetting() const;
  // The settings applied by the dialog (check boxes, menu items).
  void SetNotificationSetting(std::uint32_t setting);

 private:
  // True when this toast timer allows a toast at now; it then restarts.
  static bool TakeToastSlot(std::uint64_t now, std::optional<std::uint64_t>& last_toast_ms);

  View& view_;
  Clock& clock_;
  const std::string user_sid_;

  mutable std::mutex mutex_;
  StatusState status_;
  std::vector<ComponentRecord> components_;
  std::deque<AntiMalwareEvent> anti_malware_;
  std::deque<WebReputationEvent> web_reputation_;
  EventKind last_event_ = EventKind::AntiMalware;
  std::uint32_t notification_setting_;
  std::optional<std::uint64_t> last_am_toast_ms_;
  std::optional<std::uint64_t> last_wrs_toast_ms_;
};

}  // namespace hya::notifier
