// Connected stream sockets (Unix or TCP) and listening sockets as Streams and
// Listeners, on the process's reactor, with deadlines. One descriptor each; a
// read and a write may wait at the same time, each with its own deadline.
#pragma once

#include <string>

#include "async/stream.hpp"

namespace hya {

// Takes ownership of a connected, non-blocking socket. Besides the Stream
// contract: a read of zero bytes waits until a read would not wait (data, the
// end of the stream or an error is there), consumes nothing and returns 0, so
// that a caller can wait for data without holding a buffer; WriteV sends the
// pieces with as few sendmsg calls as the socket takes.
StreamPtr AdoptSocket(int fd, Address local, Address remote);

// Takes ownership of a listening, non-blocking socket. Each accepted stream
// gets the listener's address as its local address and `remote` as its remote
// one; onClose runs once when the listener is closed.
ListenerPtr AdoptListener(int fd, Address addr, Address remote, std::function<void()> onClose = {});

}  // namespace hya
