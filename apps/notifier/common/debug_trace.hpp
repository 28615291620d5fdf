// DebugTrace: the notifier's trace, written to the debugger output stream
// (platform/debug_output: the system log, and standard error with
// HYA_DEBUG_STDERR=1) when its level and component are both in the masks.
//
// The masks come from HKCU "Software\Quillon\Halyard Notifier": "DebugLevel"
// (its low 16 bits; default 1) and "DebugComponents" (default 2). When the key
// exists at OpenTraceSettings it is watched, and every trace first takes a
// change without waiting, so a new mask acts at the next trace. Safe from any
// thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "apps/notifier/common/format.hpp"

namespace hya::notifier {

// Levels.
inline constexpr std::uint32_t kTraceError = 2;
inline constexpr std::uint32_t kTraceWarning = 4;  // warnings, forced states
inline constexpr std::uint32_t kTraceInfo = 8;
inline constexpr std::uint32_t kTraceDetail = 16;
inline constexpr std::uint32_t kTraceFine = 32;

// Components.
inline constexpr std::uint32_t kTraceTray = 1;            // entry, dialogs, toasts
inline constexpr std::uint32_t kTraceChannel = 2;         // named-pipe channel
inline constexpr std::uint32_t kTraceRelay = 4;           // UI client thread, agent and UI pipes of the service
inline constexpr std::uint32_t kTraceSecurityCenter = 8;
inline constexpr std::uint32_t kTraceService = 16;        // service control, the service thread's life
inline constexpr std::uint32_t kTraceUtility = 32;        // threads, agent location, child processes

inline constexpr std::string_view kNotifierUserKey = "Software\\Quillon\\Halyard Notifier";

struct TraceMasks {
  std::uint32_t level = 1;
  std::uint32_t components = 2;
};

// Reads the masks and starts watching the key; a missing key leaves the masks as they are.
void OpenTraceSettings();
// Stops watching; the masks stay.
void CloseTraceSettings();
// The masks in force (after taking a pending change).
TraceMasks CurrentTraceMasks();
// Sets the masks directly (tests that need every trace).
void SetTraceMasks(TraceMasks masks);

// True when a trace of this level and component is written now.
bool TraceEnabled(std::uint32_t level, std::uint32_t component);
// Writes text followed by " (function)".
void WriteTrace(std::string_view function, std::string_view text);
// Makes the trace the platform layer's log (platform/log_sink): each line at
// its level, under the component its first word names ("service:" service,
// "pipe:" channel, any other utility), written as "<text> (platform)".
void TracePlatformLines();

template <class... Args>
void DebugTrace(std::uint32_t level, std::uint32_t component, const char* /*file*/, int /*line*/,
                const char* function, std::string_view format, const Args&... args) {
  if (!TraceEnabled(level, component)) return;
  auto text = Format(format, args...);
  WriteTrace(function, text ? std::string_view(*text) : format);
}

}  // namespace hya::notifier

// TRACE(level, component, format, args...) at the caller's place.
#define TRACE(level, component, ...) \
  ::hya::notifier::DebugTrace(level, component, __FILE__, __LINE__, __func__, __VA_ARGS__)
