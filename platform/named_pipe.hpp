// Named pipes, met on this system by Unix sockets: a listening socket bound at
// the pipe's path, and connecting to one.
#pragma once

#include <cstddef>
#include <string>

#include "async/error.hpp"

namespace hya::platform {

struct PipeOptions {
  // The pipe's access list as a security descriptor text; empty for the
  // default, which lets only the owner in (mode 0600). One that grants Users
  // (BU) or Everyone (WD) access opens the socket to every local user (0666).
  std::string security;
  bool message_mode = false;  // one message per datagram (SOCK_SEQPACKET), else a byte stream
  std::size_t in_buffer = 0, out_buffer = 0;  // bytes; 0 keeps the system's size
};

// A listening, non-blocking socket at path; the caller owns the descriptor and
// removes the path. Already exists (183) when path is taken, file name too long
// (206), access denied (5).
Result<int> ListenPipe(const std::string& path, const PipeOptions& options);

// One attempt to connect to the pipe at path: a connected, non-blocking socket
// that the caller owns. File not found (2) when nothing listens there, pipe
// busy (231) while every instance is busy (the listener's backlog is full).
Result<int> ConnectPipe(const std::string& path, bool message_mode = false);

}  // namespace hya::platform
