// The host's error line for a failed call that gives a Windows code, worded as
// the system's own error lines are: "<what> (error <code>: <message>)".
#pragma once

#include <cstdint>

void LogWindowsError(std::uint32_t code, const char* what);
