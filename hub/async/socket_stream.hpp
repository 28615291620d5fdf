// Connected stream sockets (Unix or TCP) and listening sockets as Streams and
// Listeners, on the process's reactor, with deadlines.
#pragma once

#include <string>

#include "async/stream.hpp"

namespace hya {

// Takes ownership of a connected, non-blocking socket.
StreamPtr AdoptSocket(int fd, Address local, Address remote);

// Takes ownership of a listening, non-blocking socket. Each accepted stream
// gets the listener's address as its local address and `remote` as its remote
// one; onClose runs once when the listener is closed.
ListenerPtr AdoptListener(int fd, Address addr, Address remote, std::function<void()> onClose = {});

}  // namespace hya
