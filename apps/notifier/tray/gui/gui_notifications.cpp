/*
 * Turns the running balloon and event toasts into wxNotificationMessage objects. Each one is kept
 * together with its SentNotification record, in two deques of the same length and order. When a
 * message is clicked, its action is invoked or it is dismissed, the record is found by the
 * message's address at that moment. The event then goes through Activate or Close, which the probe
 * may also call directly by index.
 */
#include "apps/notifier/tray/gui/gui_notifications.hpp"

#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/notifmsg.h>

#include "apps/notifier/common/debug_trace.hpp"

namespace hya::notifier {

namespace {

constexpr std::size_t kKeptNotifications = 50;
constexpr int kBalloonSeconds = 10;
constexpr int kEventActionId = 1;

wxString Wx(const std::string& text) { return wxString::FromUTF8(text); }

}  // namespace

DesktopNotifications::DesktopNotifications(ActivationHandler on_activated, std::string action_label)
    : on_activated_(std::move(on_activated)), action_label_(std::move(action_label)) {}

DesktopNotifications::~DesktopNotifications() = default;

void DesktopNotifications::ShowBalloon(const std::string& title, const std::string& text) {
  SentNotification sent;
  sent.title = title;
  sent.body = text;
  Send(std::move(sent), kBalloonSeconds);
}

void DesktopNotifications::ShowToast(EventKind kind, const std::vector<std::string>& texts,
                                     const std::string& image_path) {
  SentNotification sent;
  sent.kind = kind;
  sent.image = image_path;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i == 0) {
      sent.title = texts[i];
    } else {
      // Texts "A", "B", "C" give the title "A" and the body "B\nC"; a single text leaves the body
      // empty.
      sent.body += (i > 1 ? "\n" : "") + texts[i];
    }
  }
  sent.actions.push_back(action_label_);
  // Unlike the balloon's fixed 10 seconds, a toast's timeout is left to the notification server.
  Send(std::move(sent), wxNotificationMessage::Timeout_Auto);
}

void DesktopNotifications::Send(SentNotification sent, int timeout_seconds) {
  auto message = std::make_unique<wxNotificationMessage>(Wx(sent.title), Wx(sent.body));
  if (!sent.image.empty()) {
    wxImage image(Wx(sent.image), wxBITMAP_TYPE_PNG);
    if (image.IsOk()) {
      wxIcon icon;
      icon.CopyFromBitmap(wxBitmap(image));
      message->SetIcon(icon);
    } else {
      TRACE(kTraceWarning, kTraceTray, "Failed to load the toast image %s", sent.image);
    }
  } else {
    message->SetFlags(wxICON_INFORMATION);
  }
  for (const std::string& action : sent.actions) message->AddAction(kEventActionId, Wx(action));

  wxNotificationMessage* raw = message.get();
  // The position is looked up when the event fires, because trimming the front shifts every index.
  // The lookup gives none once the message is no longer kept.
  auto index_of = [this, raw]() -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < messages_.size(); ++i)
      if (messages_[i].get() == raw) return i;
    return std::nullopt;
  };
  auto activated = [this, index_of](wxCommandEvent&) {
    if (auto index = index_of()) Activate(*index);
  };
  raw->Bind(wxEVT_NOTIFICATION_MESSAGE_ACTION, activated);
  raw->Bind(wxEVT_NOTIFICATION_MESSAGE_CLICK, activated);
  raw->Bind(wxEVT_NOTIFICATION_MESSAGE_DISMISSED, [this, index_of](wxCommandEvent&) {
    if (auto index = index_of()) Close(*index);
  });

  sent.shown = raw->Show(timeout_seconds);
  TRACE(sent.shown ? kTraceDetail : kTraceError, kTraceTray, "Show Toast Notification [%s], shown=%d", sent.title,
        sent.shown ? 1 : 0);
  // The record is pushed after Show, so it carries whether a server took the notification.
  sent_.push_back(std::move(sent));
  messages_.push_back(std::move(message));
  while (sent_.size() > kKeptNotifications) {
    sent_.pop_front();
    // Popping both deques together keeps index i naming the same notification in each.
    messages_.pop_front();
  }
}

bool DesktopNotifications::Activate(std::size_t index) {
  if (index >= sent_.size()) return false;
  SentNotification& sent = sent_[index];
  sent.state = "activated";
  if (sent.kind) on_activated_(*sent.kind);  // the running balloon does nothing
  return true;
}

bool DesktopNotifications::Close(std::size_t index) {
  if (index >= sent_.size()) return false;
  sent_[index].state = "closed";
  return true;
}

}  // namespace hya::notifier
