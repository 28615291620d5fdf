/*
 * Replaces io.popen and os.execute with versions that start "/bin/sh -c command" through
 * posix_spawn with an empty signal mask. Execute waits for the shell itself. Popen connects a pipe
 * to the command's stdout or stdin, hands its own end to Lua as a file handle, and records the
 * child in a process-wide map that ClosePipe, the handle's close function, uses to reap it.
 */
#include "core/lua_shell.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

extern char** environ;

namespace HyaCore {

namespace {

// Starts "/bin/sh -c command" with nothing blocked; stream, when not -1,
// becomes the command's descriptor target. An errno value, or 0.
int StartShell(const char* command, int stream, int target, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The dup2 copy in the child does not carry O_CLOEXEC, so the pipe end survives the exec as
  // stdout or stdin.
  if (stream >= 0) posix_spawn_file_actions_adddup2(&actions, stream, target);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command), nullptr};
  // posix_spawn returns an error number instead of setting errno, which is why it is returned as
  // is.
  int rc = posix_spawn(pid, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// The child's wait status, as system() gives it; -1 with errno on failure.
int WaitFor(pid_t pid) {
  int status = 0;
  // Retries when a signal interrupts waitpid. The raw status goes to luaL_execresult, which turns
  // "exit 3" into nil, "exit", 3 and a SIGKILL into nil, "signal", 9.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return status;
}

int Execute(lua_State* L) {
  const char* command = luaL_optstring(L, 1, nullptr);
  if (!command) {
    // No command means os.execute() asks whether a shell exists; the answer is whether /bin/sh is
    // executable.
    lua_pushboolean(L, access("/bin/sh", X_OK) == 0);
    return 1;
  }
  pid_t pid = 0;
  if (int rc = StartShell(command, -1, -1, &pid)) {
    // luaL_execresult with -1 reports errno, so the spawn error is stored there first.
    errno = rc;
    return luaL_execresult(L, -1);
  }
  return luaL_execresult(L, WaitFor(pid));
}

// The commands behind the streams io.popen opened and not yet closed.
std::mutex g_commands_mutex;
// Keyed by the stream's FILE* and shared by every Lua state in the process, hence the mutex.
std::map<FILE*, pid_t> g_commands;

int ClosePipe(lua_State* L) {
  auto* stream = static_cast<luaL_Stream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
  pid_t pid = -1;
  {
    std::lock_guard lock(g_commands_mutex);
    if (auto it = g_commands.find(stream->f); it != g_commands.end()) {
      pid = it->second;
      g_commands.erase(it);
    }
  }
  // The stream is closed before the wait, so a command reading its stdin sees end of file and can
  // exit.
  std::fclose(stream->f);
  return luaL_execresult(L, pid < 0 ? -1 : WaitFor(pid));
}

int Popen(lua_State* L) {
  const char* command = luaL_checkstring(L, 1);
  const char* mode = luaL_optstring(L, 2, "r");
  luaL_argcheck(L, (mode[0] == 'r' || mode[0] == 'w') && mode[1] == '\0', 2, "invalid mode");
  auto* stream = static_cast<luaL_Stream*>(lua_newuserdata(L, sizeof(luaL_Stream)));
  stream->f = nullptr;
  // A null closef marks a closed file in Lua's io library, so a handle abandoned after an early
  // error is not closed again.
  stream->closef = nullptr;  // a closed file until the command runs
  luaL_setmetatable(L, LUA_FILEHANDLE);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return luaL_fileresult(L, 0, command);
  const bool reading = mode[0] == 'r';
  const int mine = reading ? fds[0] : fds[1];
  const int theirs = reading ? fds[1] : fds[0];
  pid_t pid = 0;
  int rc = StartShell(command, theirs, reading ? STDOUT_FILENO : STDIN_FILENO, &pid);
  // The parent drops the command's end at once; otherwise reading mine would never see end of file
  // when the command exits.
  close(theirs);
  if (rc == 0) stream->f = fdopen(mine, mode);
  if (!stream->f) {
    int err = rc ? rc : errno;
    close(mine);  // the command sees its stream end
    // If the command started but fdopen failed, closing mine lets the command finish, and it is
    // reaped here.
    if (rc == 0) (void)WaitFor(pid);
    errno = err;
    return luaL_fileresult(L, 0, command);
  }
  {
    std::lock_guard lock(g_commands_mutex);
    // Stored before closef is set, so ClosePipe finds the entry.
    g_commands[stream->f] = pid;
  }
  stream->closef = &ClosePipe;
  return 1;
}

void Replace(lua_State* L, const char* library, const char* name, lua_CFunction fn) {
  lua_getglobal(L, library);
  if (lua_istable(L, -1)) {
    lua_pushcfunction(L, fn);
    lua_setfield(L, -2, name);
  }
  lua_pop(L, 1);
}

}  // namespace

void OpenShellCommands(lua_State* L) {
  Replace(L, "os", "execute", Execute);
  Replace(L, "io", "popen", Popen);
}

}  // namespace HyaCore
