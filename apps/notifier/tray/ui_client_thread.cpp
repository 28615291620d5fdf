/*
 * Runs the tray's UI client loop. A fresh channel from the factory is made for every connection
 * attempt, and on success is read until a read fails or the stop flag is set. The model is told of
 * each connect and of each disconnect with its code. Every read fills the reused buffer_, which is
 * NUL-terminated and parsed as JSON. A message is either one notification or an object with a
 * "notifications" array, and each notification is dispatched to the model by its type.
 * last_message_ms_ is moved only by a parsed message and drives StaleCheck.
 */
#include "apps/notifier/tray/ui_client_thread.hpp"

#include <cstring>
#include <string>

#include "apps/notifier/channel/command_channel.hpp"
#include "apps/notifier/channel/notification_records.hpp"
#include "apps/notifier/common/debug_trace.hpp"
#include "apps/notifier/common/json.hpp"
#include "platform/windows_code.hpp"

namespace hya::notifier {

CCommandHandlerThread::CCommandHandlerThread(MainDialogModel& model, const StopFlag& stop, Clock& clock, Waits waits,
                                             ClientChannelFactory factory)
    : model_(model), stop_(stop), clock_(clock), waits_(waits), factory_(std::move(factory)) {}

std::uint32_t CCommandHandlerThread::ThreadStart(void* self) {
  // self must be the CCommandHandlerThread given to the thread creator; it is cast back without a
  // check.
  return static_cast<CCommandHandlerThread*>(self)->ClientThreadFunc();
}

std::uint32_t CCommandHandlerThread::ClientThreadFunc() {
  TRACE(kTraceInfo, kTraceRelay, "UI Client Thread running");
  // Allocated once per thread run and reused for every connection and read.
  buffer_.assign(kChannelBufferSize, '\0');
  while (!stop_.IsSet()) {
    std::unique_ptr<IClientChannel> channel = factory_(kUiChannelName);
    // Checked before connecting too, so a long stretch without a connection also resets the model
    // to unknown.
    StaleCheck();
    if (channel->Connect(waits_.connect_ms) != 0) {
      TRACE(kTraceInfo, kTraceRelay, "shutdown=%d...wait 1s then Trying to connect to the CommandChannel service...",
            stop_.IsSet());
      clock_.Sleep(waits_.retry_ms, stop_);
      continue;
    }
    TRACE(kTraceInfo, kTraceRelay, "ui connected...reading events");
    model_.ChannelConnected();
    // If the stop flag is set while reads time out, the inner loop exits with the timeout code
    // still in result; it is nonzero, so it is returned as the code.
    const std::uint32_t code = ReadLoop(*channel);
    (void)channel->Disconnect();
    TRACE(kTraceInfo, kTraceRelay, "Channel has been reset. Trying to connect to the CommandChannel service again...");
    model_.ChannelDisconnected(code);
  }
  return 0;
}

std::uint32_t CCommandHandlerThread::ReadLoop(IClientChannel& channel) {
  while (!stop_.IsSet()) {
    StaleCheck();
    std::size_t count = 0;
    std::uint32_t result = channel.Read(buffer_.data(), buffer_.size(), &count);
    while (result == platform::kWaitTimeout && !stop_.IsSet()) {
      clock_.Sleep(waits_.retry_ms, stop_);
      StaleCheck();
      result = channel.Read(buffer_.data(), buffer_.size(), &count);
    }
    if (result != 0) {
      TRACE(kTraceError, kTraceRelay, "read on pipe failed error %d", result);
      return result;
    }
    // Keeps the terminator inside the buffer: a full read (count equal to size) has its last byte
    // overwritten, e.g. with size 8 and count 8 the NUL goes to index 7.
    buffer_[count < buffer_.size() ? count : buffer_.size() - 1] = '\0';
    // strlen stops at the first NUL, so text after an embedded NUL is ignored.
    const std::string_view text(buffer_.data(), std::strlen(buffer_.data()));
    TRACE(kTraceDetail, kTraceRelay, "ui received cmd buffer json %d bytes: %S", count, text);
    Json message = ParseJson(text);
    if (!message) {
      TRACE(kTraceError, kTraceRelay, "failed to parse json msg");
      continue;
    }
    // Set only after a successful parse, so unparsable text counts as silence for StaleCheck.
    last_message_ms_ = clock_.NowMs();
    ProcessMessage(message.get());
  }
  return 0;
}

void CCommandHandlerThread::StaleCheck() {
  const std::uint64_t now = clock_.NowMs();
  // last_message_ms_ starts at 0, so the first check resets the model whenever NowMs already
  // exceeds stale_ms.
  if (now - last_message_ms_ <= waits_.stale_ms) return;
  model_.ResetToUnknown();
  // Moving the mark to now spaces further resets stale_ms apart while the silence lasts.
  last_message_ms_ = now;
}

void CCommandHandlerThread::ProcessMessage(const cJSON* message) {
  // Without a "notifications" key the message itself is one notification, and its result is not
  // used.
  const cJSON* items = cJSON_GetObjectItem(message, "notifications");
  if (!items) {
    (void)ProcessNotification(message);
    return;
  }
  TRACE(kTraceInfo, kTraceRelay, "got %d notification items", cJSON_GetArraySize(items));
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, items) {
    // The first item without "data" stops the remaining items of the array.
    if (!ProcessNotification(item)) return;
  }
}

bool CCommandHandlerThread::ProcessNotification(const cJSON* notification) {
  const std::string type = JsonString(notification, "type", "nil");
  TRACE(kTraceInfo, kTraceRelay, "got msg type %S", type);
  const cJSON* data = cJSON_GetObjectItem(notification, "data");
  if (!data) {
    TRACE(kTraceError, kTraceRelay, "failed to get json data item");
    return false;
  }
  switch (KindOfType(type)) {
    case NotificationKind::WebReputation:
      if (auto event = ReadWebReputation(data)) {
        model_.AddWebReputationEvent(*event);
      } else {
        TRACE(kTraceError, kTraceRelay, "failed to get json data item");
      }
      break;
    case NotificationKind::AntiMalware:
      // An anti-malware event for another user's SID is dropped without a trace.
      if (AntiMalwareNotification am = ReadAntiMalware(data); model_.IsForThisUser(am.user_sid)) {
        model_.AddAntiMalwareEvent(am.event);
      }
      break;
    case NotificationKind::AgentStatus:
      model_.ApplyAgentStatus(ReadAgentStatus(data));
      break;
    case NotificationKind::Other:
      break;
  }
  // True even for an unreadable or foreign event; only a missing "data" stops the array.
  return true;
}

}  // namespace hya::notifier
