// The signals that end the program (SIGTERM, SIGINT): held in main before any
// thread starts, so that every thread inherits the mask, and read from a
// descriptor by the loop that ends the program.
#pragma once

#include "platform/signals.hpp"

namespace hya::notifier {

// Holds SIGTERM and SIGINT in the calling thread (and the threads it starts).
void BlockEndSignals();
// A descriptor that is readable while SIGTERM or SIGINT waits (traced when it
// cannot be made).
platform::WinResult<platform::SignalFd> OpenEndSignals();

}  // namespace hya::notifier
