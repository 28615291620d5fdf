// lherald: the Lua module through which the agent's Lua application sends
// JSON messages to the notifier service's agent pipe.
//
//   local ch, code, msg = lherald.Open(timeout_ms, pipe_name)
//   local ok, code, msg = ch:SendJSON(text)
//   ch:Close()   -- also run by the collector
//
// Failures return nil, the Windows code and a message whose last part is the
// code's system text. A channel is a full userdata of class
// "hya.lib.notifier.channel" holding the pipe and a copy of the name.
//
// Lua raises its errors with longjmp: no C++ object with a destructor is alive
// across a call into Lua that may raise, and no C++ exception leaves a function.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "core/containers.hpp"
#include "core/log.hpp"
#include "platform/message_pipe.hpp"
#include "platform/windows_code.hpp"

namespace {

using hya::platform::MessagePipeClient;

constexpr const char* kChannelClass = "hya.lib.notifier.channel";
constexpr const char* kTraceModule = "lherald";
constexpr const char* kModeRefused = "Pipe Server do not agree to use mode (PIPE_READMODE_MESSAGE)";

// The userdata: the pipe, then the name's bytes and a NUL.
struct Channel {
  MessagePipeClient pipe;
  std::size_t name_size = 0;
  char* Name() { return reinterpret_cast<char*>(this + 1); }
};

template <class... Args>
void Trace(const char* format, Args... args) noexcept {
  try {
    if (HyaCore::LogTraceIsEnabled(kTraceModule))
      HyaCore::LogTrace(kTraceModule, __FILE__, __LINE__, "", wxString::Format(format, args...));
  } catch (...) {
  }
}

// nil, code, the message: format filled with the name and the code's text.
int Failure(lua_State* L, std::uint32_t code, const char* format, const char* name) {
  char text[256] = "";
  try {
    std::string t = hya::platform::WindowsText(code);
    std::strncpy(text, t.c_str(), sizeof text - 1);
  } catch (...) {
  }
  lua_pushnil(L);
  lua_pushinteger(L, static_cast<lua_Integer>(code));
  lua_pushfstring(L, format, name, text);
  return 3;
}

Channel* CheckChannel(lua_State* L) { return static_cast<Channel*>(luaL_checkudata(L, 1, kChannelClass)); }

// Open(timeout, name): the channel, or nil, code, message.
int NotifierChannel_OpenWindows(lua_State* L) {
  // Truncated to 32 bits as the system's time-out is: -1 is 0xFFFFFFFF, no limit.
  auto timeout = static_cast<std::uint32_t>(luaL_checkinteger(L, 1));
  std::size_t size = 0;
  const char* name = luaL_checklstring(L, 2, &size);

  // The userdata and its metatable come first: when Lua runs out of memory
  // here nothing is open yet, and once connected the collector closes it.
  // (lua_newuserdata raises a memory error rather than returning null.)
  void* memory = lua_newuserdata(L, sizeof(Channel) + size + 1);
  auto* ch = new (memory) Channel{};
  ch->name_size = size;
  std::memcpy(ch->Name(), name, size);
  ch->Name()[size] = '\0';
  luaL_setmetatable(L, kChannelClass);

  std::uint32_t code;
  try {
    code = ch->pipe.Open(std::string_view(name, size), timeout);
  } catch (...) {
    code = hya::platform::kErrorNotEnoughMemory;
  }
  if (code == hya::platform::kErrorSuccess) return 1;
  if (code == hya::platform::kErrorInvalidFunction) {
    // Something is there, but no message pipe.
    Trace(kModeRefused);
    return Failure(L, code, "Pipe Server do not agree to use mode (PIPE_READMODE_MESSAGE)('%s') failed: %s", ch->Name());
  }
  return Failure(L, code, "CreateFile/WaitNamedPipe('%s') failed: %s", ch->Name());
}

// ch:SendJSON(text): true, or nil, code, message.
int NotifierChannel_SendJSONWindows(lua_State* L) {
  Channel* ch = CheckChannel(L);
  std::size_t size = 0;
  const char* text = luaL_checklstring(L, 2, &size);
  std::uint32_t code;
  try {
    code = ch->pipe.Send(std::string_view(text, size));
  } catch (...) {
    code = hya::platform::kErrorNotEnoughMemory;
  }
  if (code == hya::platform::kErrorSuccess) {
    Trace("[1]Send of %ld bytes", static_cast<long>(size));
    lua_pushboolean(L, 1);
    return 1;
  }
  Trace("SendJSON fails(%ld), nBytesWritten=%ld", static_cast<long>(code), 0L);
  return Failure(L, code, "WriteFile() to pipe %s failed: %s", ch->Name());
}

// ch:Close() and __gc: closes the pipe once; a closed channel stays as it is.
int NotifierChannel_CloseWindows(lua_State* L) {
  CheckChannel(L)->pipe.Close();
  return 0;
}

const luaL_Reg kChannelMethods[] = {
    {"__gc", NotifierChannel_CloseWindows},
    {"Close", NotifierChannel_CloseWindows},
    {"SendJSON", NotifierChannel_SendJSONWindows},
    {nullptr, nullptr},
};

const luaL_Reg kModule[] = {
    {"Open", NotifierChannel_OpenWindows},
    {nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_lherald(lua_State* L) {
  luaL_checkversion(L);  // one Lua runtime with the host, not a second copy
  if (luaL_newmetatable(L, kChannelClass)) {
    luaL_setfuncs(L, kChannelMethods, 0);
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
  }
  lua_pop(L, 1);
  luaL_newlib(L, kModule);
  return 1;
}
