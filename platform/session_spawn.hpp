// Starting a program as the user of a desktop session, as a service running as
// root does for its per-user program.
//
// The program runs with the session's uid, gid and supplementary groups, in a
// session of its own (setsid), with argv[0] only, its standard streams on
// /dev/null, no other descriptor of ours, no blocked or ignored signal, in the
// user's home folder ("/" when that cannot be entered), with the environment
// of ComposeSessionEnvironment (our environment now, the user's password file
// entry, the session variables). It is started through a child that ends at
// once and is reaped here, so the program is never our child and never our
// zombie. Everything the children need is made before forking; between fork
// and exec they make only async-signal-safe calls.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/sessions.hpp"
#include "platform/windows_code.hpp"

namespace hya::platform {

// The program's process id, once it has been executed. Invalid parameter (87)
// for a path that is not absolute; file not found (2) for a missing program;
// access denied (5) for one that may not be executed, or when we may not take
// the session's identity (not running as root); otherwise the code of what failed.
WinResult<pid_t> StartProcessAsSessionUser(const DesktopSession& session, const std::string& program);

}  // namespace hya::platform
