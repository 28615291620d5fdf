// Where the service and registry layers say what they drop or skip (a refused
// control, a malformed registry line). The program points it at its own log;
// until then lines go to standard error.
#pragma once

#include <functional>
#include <string_view>

namespace hya::platform {

enum class LogLevel { Error, Warning, Info, Debug };

using LogSink = std::function<void(LogLevel, std::string_view)>;

// Replaces the sink (an empty one restores standard error); safe from any thread.
void SetLogSink(LogSink sink);

// Passes one line to the sink.
void LogLine(LogLevel level, std::string_view text);

}  // namespace hya::platform
