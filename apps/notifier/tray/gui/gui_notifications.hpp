// Desktop notifications of the windowed tray program: the running balloon and
// the event toasts, sent through libnotify (org.freedesktop.Notifications)
// by wxNotificationMessage under the application name
// "Quillon.Halyard.Notifier".
//
// A toast's summary is its first text and its body the other texts, one a
// line; its image is a PNG file. An event toast carries one action: invoking
// it (or clicking the notification) calls the activation handler with the
// toast's event kind; closing, dismissal and expiry do nothing. Without a
// notification server nothing is shown; the failure is traced.
//
// Every notification sent is kept (the newest 50) with what it showed and
// what became of it, for the probe. UI thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/notifier/tray/main_model.hpp"

class wxNotificationMessage;

namespace hya::notifier {

inline constexpr const char* kToastApplicationName = "Quillon.Halyard.Notifier";

struct SentNotification {
  std::string title, body, image;
  std::vector<std::string> actions;
  std::optional<EventKind> kind;  // none for the running balloon
  bool shown = false;             // a notification server took it
  std::string state = "sent";     // "sent", "activated", "closed"
};

class DesktopNotifications {
 public:
  using ActivationHandler = std::function<void(EventKind kind)>;
  DesktopNotifications(ActivationHandler on_activated, std::string action_label);
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // The running balloon (10 seconds, information).
  void ShowBalloon(const std::string& title, const std::string& text);
  // An event toast: texts[0] the summary, the others the body.
  void ShowToast(EventKind kind, const std::vector<std::string>& texts, const std::string& image_path);

  // What the notification's events do (the probe calls them as well); index
  // counts the kept notifications, oldest first. False for no such one.
  bool Activate(std::size_t index);
  bool Close(std::size_t index);

  const std::deque<SentNotification>& Sent() const { return sent_; }

 private:
  void Send(SentNotification sent, int timeout_seconds);

  ActivationHandler on_activated_;
  std::string action_label_;
  std::deque<SentNotification> sent_;
  std::deque<std::unique_ptr<wxNotificationMessage>> messages_;  // beside sent_, same order
};

}  // namespace hya::notifier
