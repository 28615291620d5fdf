// The hub and the diagnostic client commands of hya-connect.
#pragma once

#include "main/command.hpp"

namespace hya::cmd {

// The connection hub: the broker on the named pipe and in process, the access
// policies and their passwords, until its input ends or it is cancelled.
Task<Error> Hub(Context ctx, CancelFunc cancel, main::Invocation inv);

// An interactive client of a running hub: prints what it receives, publishes the lines it reads.
Task<Error> Cli(Context ctx, CancelFunc cancel, main::Invocation inv);

}  // namespace hya::cmd
