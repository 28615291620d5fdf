// Named-pipe endpoints, met on this system by Unix stream sockets in the pipe
// folder: the broker's listener and the local clients' dial.
#pragma once

#include <string>

#include "async/stream.hpp"

namespace hya::ipc {

// Listens on "<pipe folder>/<address>-<uuid>", owner-only. The listener's
// network type is "pipe" and its address text the full socket path.
Result<ListenerPtr> Listen(const std::string& address);

// Connects to "<pipe folder>/<address>" (an absolute address is the path
// itself). The network type is not used. While the listener's backlog is full
// it keeps trying; once ctx ends it fails with the context's error.
Task<Result<StreamPtr>> Dial(Context ctx, std::string network, std::string address);

}  // namespace hya::ipc
