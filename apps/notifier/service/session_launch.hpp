// Starting the tray program in every desktop session: the service, running as
// root, starts its own program once in each session it finds (one per desktop
// shell process, platform/sessions.hpp), as that session's user. A session
// that already has a tray gets a second one, which its single-instance check
// ends.
#pragma once

#include <string>

#include "apps/notifier/channel/pipe_peers.hpp"
#include "platform/sessions.hpp"

namespace hya::notifier {

// Starts program_path in each desktop session; the user of each session it
// was started in is allowed in started_for (when given). False for a null
// path or when no process list can be taken or it holds no process; true once
// the list has been walked, whatever each start gave (each failure is traced).
bool StartProgramOnEachSession(const char* program_path, PeerUsers* started_for = nullptr);

// Starts path as the user of session; traces the Windows code and gives false when that fails.
bool StartProgram(const platform::DesktopSession& session, const std::string& path);

}  // namespace hya::notifier
