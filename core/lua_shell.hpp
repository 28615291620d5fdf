// Lua's os.execute and io.popen, with the command started with no signal
// blocked. The host takes its end signals from a descriptor, blocked in every
// thread, and the C library's system() and popen() pass the caller's mask on:
// a command started through them would not end on its own SIGTERM. Results
// and errors are Lua's own.
#pragma once

struct lua_State;

namespace HyaCore {

// Replaces os.execute and io.popen of an interpreter whose libraries are open.
void OpenShellCommands(lua_State* L);

}  // namespace HyaCore
