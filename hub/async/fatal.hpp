// The end of a process that cannot go on. Its last line goes to the program's
// log after every line logged before it; until the program names its log, the
// line goes to standard error.
#pragma once

#include <functional>
#include <string_view>

namespace hya {

// Takes one line without its end and writes it, with whatever the log still
// holds, before it returns.
using LastLineSink = std::function<void(std::string_view line)>;

// Replaces the sink (an empty one restores standard error); safe from any thread.
void SetLastLineSink(LastLineSink sink);

// The line to the sink, then abort().
[[noreturn]] void Abort(std::string_view line);
// The line to the sink, then exit(status).
[[noreturn]] void Exit(int status, std::string_view line);

}  // namespace hya
