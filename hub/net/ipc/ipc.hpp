// Named-pipe endpoints, met on this system by Unix stream sockets in the pipe
// folder: the broker's listener and the local clients' dial.
#pragma once

#include <string>
#include <vector>

#include "async/stream.hpp"

namespace hya::ipc {

// Listens on "<pipe folder>/<address>-<uuid>", owner-only. The listener's
// network type is "pipe" and its address text the full socket path.
Result<ListenerPtr> Listen(const std::string& address);

// Removes the sockets "<pipe folder>/<address>-<uuid>" of this user that no
// process listens on (a connect is refused), as a listener killed before it
// could remove its socket leaves them; any other file is left as it is.
// Returns the paths removed.
std::vector<std::string> RemoveStale(const std::string& address);

// Connects to "<pipe folder>/<address>" (an absolute address is the path
// itself). The network type is not used. While the listener's backlog is full
// it keeps trying; once ctx ends it fails with the context's error.
Task<Result<StreamPtr>> Dial(Context ctx, std::string network, std::string address);

}  // namespace hya::ipc
