// The debugger output stream (OutputDebugString), met by the system log: each
// text is one datagram "<31>PROGRAM[PID]: TEXT" (facility daemon, level debug)
// to $HYA_SYSLOG_SOCKET, else /dev/log (the journal's socket). Sending never
// waits: a text is dropped when nobody listens or the log's queue is full.
// With HYA_DEBUG_STDERR=1 each text is also one line on standard error.
// Line ends at the end of a text are not part of it. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace hya::platform {

void DebugOutput(std::string_view text);

// The datagram of one text (for tests): "<31>" program "[" pid "]: " text.
std::string DebugDatagram(std::string_view program, long pid, std::string_view text);

}  // namespace hya::platform
