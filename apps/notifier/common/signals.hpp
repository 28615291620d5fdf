// The signals that end the program (SIGTERM, SIGINT), taken synchronously:
// blocked in main before any thread starts, so every thread inherits the mask
// and one waiter takes them.
#pragma once

#include <chrono>

namespace hya::notifier {

// Blocks SIGTERM and SIGINT in the calling thread (and the threads it starts).
void BlockEndSignals();
// Waits up to timeout for SIGTERM or SIGINT: the signal, or 0.
int WaitEndSignal(std::chrono::milliseconds timeout);

}  // namespace hya::notifier
