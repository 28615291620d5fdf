// The client end of a message-mode named pipe, met by a SOCK_SEQPACKET Unix
// socket: one message is one datagram. The client only writes.
//
// Names: "\\.\pipe\NAME" is <folder>/NAME, the folder being $HYA_PIPE_DIR when
// set, else /run/hya for every caller (the listening service runs as root); a
// name beginning with "/" is used as the socket's path as it is.
//
// Before a connection counts, the folder holding the socket must belong to
// root or to us and be writable by nobody else, and the process listening on
// it must run as root or as us; otherwise access denied (5), and nothing is sent.
//
// Codes of Open: 2 no socket at the path or nobody listens; 121 every instance
// still busy when the wait ends; 5 folder or listener of another user; 123 a
// name that is empty or holds "/" or NUL; 206 a path over 107 bytes; 1 no
// message socket there (a file, folder, FIFO or stream socket).
// Codes of Send: 232 the server is gone; 997 no room within 4000 ms; 87 a text
// over kMaxMessage bytes (nothing sent, the channel stays usable); 6 after Close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/windows_code.hpp"

namespace hya::platform {

// The longest message a client sends: the server reads into 512000 bytes and
// ends what it got with a NUL.
inline constexpr std::size_t kMaxMessage = 511999;
// How long one Send may wait for room.
inline constexpr std::uint32_t kSendTimeoutMs = 4000;
// The wait of Open for a busy pipe when the time-out given is 0.
inline constexpr std::uint32_t kDefaultPipeWaitMs = 50;
// Open's time-out that never ends.
inline constexpr std::uint32_t kWaitForever = 0xFFFFFFFF;

// The socket path of a pipe name (see above): 123 or 206 for a name that cannot be one.
WinResult<std::string> MessagePipePath(std::string_view name);

// One connection to a message pipe. Holds nothing but the descriptor, so that
// it can live inside memory owned by someone else (a Lua userdata).
class MessagePipeClient {
 public:
  MessagePipeClient() = default;
  ~MessagePipeClient() { Close(); }
  MessagePipeClient(const MessagePipeClient&) = delete;
  MessagePipeClient& operator=(const MessagePipeClient&) = delete;

  // Connects to the pipe; while every instance is busy, waits up to
  // timeout_ms for room (0 = kDefaultPipeWaitMs, kWaitForever = no limit).
  // Returns 0 or the code; a channel already open is closed first.
  std::uint32_t Open(std::string_view name, std::uint32_t timeout_ms);

  // Sends text as one message, whole or not at all, within kSendTimeoutMs of
  // the call. Returns 0 or the code.
  std::uint32_t Send(std::string_view text);

  // Closes the connection; never waits for the server, and what was sent stays
  // readable there. A second Close does nothing.
  void Close();

  bool IsOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace hya::platform
