// CCommandHandlerThread: the tray program's UI client thread. It keeps a
// client connection to the notifier service's "ui" channel, reads the JSON
// messages the service relays, and hands each notification to the main
// dialog's model until the stop flag is set:
//
//   - no connection: Connect(connect_ms); a failure sleeps retry_ms and tries
//     again with a new channel;
//   - connected: Read; 258 (nothing within the read wait) sleeps retry_ms and
//     reads again; any other failure disconnects and reconnects at once; a
//     text that is not JSON is traced and skipped;
//   - stale check before every connect and read: after more than stale_ms
//     without a parseable message the model is reset to the unknown state,
//     again every stale_ms while the silence lasts.
//
// The channel comes from a factory, so that the pipe channel or a scripted
// one can serve.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <cjson/cJSON.h>

#include "apps/notifier/common/clock.hpp"
#include "apps/notifier/common/stop.hpp"
#include "apps/notifier/tray/main_model.hpp"

namespace hya::notifier {

// The client end the thread needs (codes as the command channel's).
class IClientChannel {
 public:
  virtual ~IClientChannel() = default;
  virtual std::uint32_t Connect(std::uint32_t timeout_ms) = 0;
  // One message into buffer (at most size bytes): 0 with count, or a code.
  virtual std::uint32_t Read(char* buffer, std::size_t size, std::size_t* count) = 0;
  virtual std::uint32_t Disconnect() = 0;
};

using ClientChannelFactory = std::function<std::unique_ptr<IClientChannel>(std::string_view name)>;

// A channel class with Connect, Read and Disconnect (CWin32PipeChannel) as an IClientChannel.
template <class Channel>
class ClientChannelOf final : public IClientChannel {
 public:
  explicit ClientChannelOf(std::string_view name) : channel_(name) {}
  std::uint32_t Connect(std::uint32_t timeout_ms) override { return channel_.Connect(timeout_ms); }
  std::uint32_t Read(char* buffer, std::size_t size, std::size_t* count) override {
    return channel_.Read(buffer, size, count);
  }
  std::uint32_t Disconnect() override { return channel_.Disconnect(); }

 private:
  Channel channel_;
};

template <class Channel>
ClientChannelFactory ClientChannelFactoryOf() {
  return [](std::string_view name) -> std::unique_ptr<IClientChannel> {
    return std::make_unique<ClientChannelOf<Channel>>(name);
  };
}

inline constexpr std::string_view kUiChannelName = "ui";

class CCommandHandlerThread {
 public:
  CCommandHandlerThread(MainDialogModel& model, const StopFlag& stop, Clock& clock, Waits waits,
                        ClientChannelFactory factory);

  // The thread's body; returns 0 when the stop flag ended it.
  std::uint32_t ClientThreadFunc();
  // For CThreadAdapter::CreateThread, with this as the parameter.
  static std::uint32_t ThreadStart(void* self);

 private:
  // Reads until the connection fails or the stop flag is set; the code that ended it.
  std::uint32_t ReadLoop(IClientChannel& channel);
  void StaleCheck();
  void ProcessMessage(const cJSON* message);
  // False when the notification has no "data" (the message ends there).
  bool ProcessNotification(const cJSON* notification);

  MainDialogModel& model_;
  const StopFlag& stop_;
  Clock& clock_;
  const Waits waits_;
  const ClientChannelFactory factory_;
  std::vector<char> buffer_;
  std::uint64_t last_message_ms_ = 0;
};

}  // namespace hya::notifier
