// The command channel: one connection over a message pipe
// "\\.\pipe\HalyardNotifier" + name (at most 180 characters of the name),
// one JSON text per message. The server role is the notifier service's pipe
// instance, the client role the tray program's (or the agent's) end.
//
// Codes: 0; 4 no client by the deadline; 7 the mode cannot change on an open
// channel; 9 no pipe instance; 109 the peer closed the pipe; 231 the name is
// served by another live server, or every instance is taken; 234 a message
// longer than the buffer; 258 nothing within the read wait (the read stays
// pending: the next Read waits for the same message); 997 a failed wait, or a
// write that cannot be queued at once; others as the platform layer gives them.
// A server channel told whom to accept (AcceptOnly) drops every other client
// at once, with a trace of its user id, and waits on for the next one.
// A channel is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "apps/notifier/channel/pipe_peers.hpp"
#include "apps/notifier/common/stop.hpp"

namespace hya::notifier {

inline constexpr std::int32_t kRoleNone = 0;
inline constexpr std::int32_t kRoleClient = 1;
inline constexpr std::int32_t kRoleServer = 2;
inline constexpr std::int32_t COMM_MODE_SYNCHRONOUS = 0;
inline constexpr std::int32_t COMM_MODE_ASYNCHRONOUS = 1;

// The reader's buffer, and the longest message (one byte stays for the NUL).
inline constexpr std::size_t kChannelBufferSize = 512000;
inline constexpr std::size_t kMaxChannelMessage = kChannelBufferSize - 1;
// The wait of one Read.
inline constexpr std::uint32_t kReadWaitMs = 2000;

class ICommandChannel {
 public:
  virtual ~ICommandChannel() = default;
  virtual std::uint32_t Connect(std::uint32_t timeout_ms) = 0;
  virtual std::uint32_t Service() = 0;
  virtual std::uint32_t Disconnect() = 0;
  virtual std::uint32_t WaitForClient(std::uint32_t timeout_ms) = 0;
  virtual std::uint32_t SetOption(std::uint32_t value) = 0;  // does nothing in every channel we have
  virtual std::int32_t GetRole() const = 0;
  virtual std::int32_t GetCommunicationMode() const = 0;
  virtual std::uint32_t SetCommunicationMode(std::int32_t mode) = 0;
  virtual std::uint32_t Poll() = 0;  // does nothing in every channel we have
};

class CCommandChannelBaseImpl : public ICommandChannel {
 public:
  std::int32_t GetRole() const override { return role_; }
  std::int32_t GetCommunicationMode() const override { return mode_; }
  std::uint32_t SetCommunicationMode(std::int32_t) override { return 3; }

 protected:
  std::int32_t role_ = kRoleNone;
  std::int32_t mode_ = COMM_MODE_SYNCHRONOUS;
};

// The pipe name of a channel name.
std::string PipeNameOf(std::string_view channel_name);

class CWin32PipeChannel final : public CCommandChannelBaseImpl {
 public:
  explicit CWin32PipeChannel(std::string_view name, std::uint32_t read_wait_ms = kReadWaitMs);
  ~CWin32PipeChannel() override;
  CWin32PipeChannel(const CWin32PipeChannel&) = delete;
  CWin32PipeChannel& operator=(const CWin32PipeChannel&) = delete;

  std::uint32_t Connect(std::uint32_t timeout_ms) override;
  std::uint32_t Service() override;
  std::uint32_t Disconnect() override;
  std::uint32_t WaitForClient(std::uint32_t timeout_ms) override;
  std::uint32_t SetOption(std::uint32_t) override { return 0; }
  std::uint32_t SetCommunicationMode(std::int32_t mode) override;
  std::uint32_t Poll() override { return 0; }

  // Reads one message into buffer (at most size bytes): 0 with count, or a code.
  std::uint32_t Read(char* buffer, std::size_t size, std::size_t* count);
  // Writes one message whole: 0 (count, when asked, = size), or a code.
  std::uint32_t Write(const char* buffer, std::size_t size, std::size_t* count = nullptr);

  // The descriptor of the connection (-1 when none), for tests.
  int Handle() const;

  // WaitForClient ends early (4, no client) once stop is set.
  void EndWaitsOn(const StopFlag& stop) { stop_ = &stop; }
  // WaitForClient takes only clients whose process runs as one of users
  // (which must outlive the channel).
  void AcceptOnly(const PeerUsers& users) { accepted_users_ = &users; }

 private:
  // True (the client dropped, traced) when the connected client's user is not accepted.
  bool RefusePeer();

  struct State;
  std::string name_;
  std::uint32_t read_wait_ms_;
  const StopFlag* stop_ = nullptr;
  const PeerUsers* accepted_users_ = nullptr;
  std::unique_ptr<State> state_;
};

}  // namespace hya::notifier
