// The client end of a message-mode named pipe, met by a SOCK_SEQPACKET Unix
// socket: one message is one datagram. The agent's client only writes; the
// tray's client reads too (Receive, the same routine as the server end's).
//
// Names: "\\.\pipe\NAME" is <folder>/NAME, the folder being the service's
// (pipe_folder.hpp): $HYA_PIPE_DIR when set, else /run/hya for every caller
// (the listening service runs as root); a name beginning with "/" is used as
// the socket's path as it is.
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
// Codes of Receive: those of ReceiveMessage below; 6 after Close.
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

// Receives one message from a connected message-pipe socket fd into buffer,
// waiting up to wait_ms for one (0: only what is there now; kWaitForever: no
// limit). The one receive routine of both ends. *count is the bytes placed.
//   0    a message of *count bytes (0 for an empty message: an empty message
//        is not the end of the connection)
//   258  nothing within wait_ms; nothing was consumed
//   234  the message was longer than size: its first size bytes are in
//        buffer (*count = size), the rest is gone; the connection stays, but
//        both readers of the program treat it as broken
//   109  the peer closed the connection (after every message it sent was
//        read) or reset it
//   997  the wait itself failed; others from errno (6 for fd < 0)
// An empty message and the end both read as 0 bytes on SOCK_SEQPACKET; they
// are told apart by the credentials message that every datagram carries once
// SO_PASSCRED is on (the routine turns it on). Descriptors a peer passes
// along are closed.
std::uint32_t ReceiveMessage(int fd, char* buffer, std::size_t size, std::uint32_t wait_ms, std::size_t* count);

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

  // Receives one message from the server (see ReceiveMessage).
  std::uint32_t Receive(char* buffer, std::size_t size, std::size_t* count, std::uint32_t wait_ms);

  // Closes the connection; never waits for the server, and what was sent stays
  // readable there. A second Close does nothing.
  void Close();

  bool IsOpen() const { return fd_ >= 0; }
  // The connection's descriptor (-1 when closed); it stays ours.
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace hya::platform
