/*
 * Walks a process snapshot, treats each desktop shell process as a session, and starts the program
 * as that session's user, recording in started_for each user it succeeded for. StartProgram wraps
 * the platform start and traces its failure code.
 */
#include "apps/notifier/service/session_launch.hpp"

#include "apps/notifier/common/debug_trace.hpp"
#include "platform/process.hpp"
#include "platform/session_spawn.hpp"

namespace hya::notifier {

bool StartProgramOnEachSession(const char* program_path, PeerUsers* started_for) {
  if (program_path == nullptr) return false;
  auto processes = platform::ProcessSnapshot();
  if (!processes || processes->empty()) return false;
  // The shell names are read once, before the walk.
  const auto shells = platform::ConfiguredDesktopShellNames();
  for (const auto& process : *processes) {
    if (!platform::IsDesktopShellProcess(process.pid, process.name, shells)) continue;
    auto session = platform::ReadDesktopSession(process.pid);
    // A process whose session cannot be read is skipped with a trace.
    if (!session) {
      TRACE(kTraceError, kTraceUtility, "OpenProcessToken() failed.");
      continue;
    }
    if (!StartProgram(*session, program_path)) {
      TRACE(kTraceError, kTraceUtility, "StartProgram() failed.");
    } else if (started_for) {
      // Only a successful start allows the session's uid.
      started_for->Allow(session->uid);
    }
  }
  return true;
}

bool StartProgram(const platform::DesktopSession& session, const std::string& path) {
  auto started = platform::StartProcessAsSessionUser(session, path);
  if (!started) {
    TRACE(kTraceError, kTraceUtility, "StartProgram() failed %d.", started.error());
    return false;
  }
  return true;
}

}  // namespace hya::notifier
