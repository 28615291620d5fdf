// The settings tree of a host process, its named conditions and the event
// handles that the host publishes in it.
//
// Keys are dotted texts ("app.path.bin"); a value is text (UTF-8), wide text,
// a 64-bit integer or a boolean. Every operation is safe from any thread.
// A condition is a counter: raising it adds one and wakes its waiters, so a
// waiter that remembers the count it saw misses no raise.
//
// Events stand in for Windows event objects: eventfds made by the core, known
// to Lua and to the tree by their number. Only numbers the core made are
// accepted; any other is the invalid handle (6).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <wx/string.h>

struct lua_State;

namespace HyaCore {

class CAgentEvent;

using DomValue = std::variant<std::string, wxString, std::int64_t, bool>;

class CDom {
 public:
  // The root tree: New(nullptr, nullptr, nullptr, false). The first root of
  // the process is the one the disk log and tracing read their settings from.
  static CDom* New(CDom* parent, const char* name, void* reserved, bool flag);
  virtual ~CDom();

  bool Set(const char* key, const char* text);
  bool Set(const char* key, const std::string& text);
  bool Set(const char* key, std::int64_t number);
  bool Set(const char* key, bool flag);
  bool SetWx(const char* key, const wxString& text);
  bool SetWx(const char* key, std::int64_t number);
  // Text of the value ("" when unset; integers in decimal, booleans "true"/"false").
  std::string Get(const char* key) const;
  // A boolean (a non-zero integer, or the text "true"/"1", counts as true);
  // false when unset, out untouched.
  bool Get(const char* key, bool& out) const;
  bool Get(const char* key, std::int64_t& out) const;
  wxString GetWxString(const char* key) const;
  std::optional<DomValue> GetValue(const char* key) const;
  bool SetNil(const char* key);

  // Adds one to the condition and wakes its waiters.
  void ConditionRaise(const char* name);
  std::uint64_t ConditionCount(const char* name) const;
  // Waits up to ms (negative: no bound) for the count to pass seen; gives the count then.
  std::uint64_t ConditionWait(const char* name, std::uint64_t seen, int ms) const;

  bool AgentEventWrite(const CAgentEvent& event);
  // The work folder of an area, <app.path.work>/<area>, made owner-only when missing.
  wxString GetPluginWorkdirWx(const wxString& area);
  // Adds a module searcher for the ZIP archives listed in app.lua.zippath,
  // tried after package.path.
  bool RegisterLoader(lua_State* L);
  // Lua C function: DumpAllLua(dom [, nil, threads, stacks, locals]) writes the
  // Lua stack of the running state, and of the coroutines it can reach, to the log.
  static int DumpAllLua(lua_State* L);
  // True when app.exit is true or the event in app.windows.service.stopEvent
  // becomes set within ms.
  bool ShouldExit(int ms, void* reserved);

 private:
  CDom() = default;
  struct Impl;
  Impl* m_pImpl = nullptr;
};

// Events. Handles are positive numbers; -1 is none.
std::int64_t CreateEventHandle(bool manual_reset, bool initially_set);
// 0, or 6 for a number the core did not make.
std::uint32_t SetEventHandle(std::int64_t handle);
std::uint32_t ResetEventHandle(std::int64_t handle);
std::uint32_t CloseEventHandle(std::int64_t handle);
bool IsEventHandle(std::int64_t handle);
// Waits up to ms (negative: no bound) for any of the events: 0 with *which the
// index of the one that was set (an auto-reset one is reset by it), 258 on
// time-out, 6 for a number the core did not make.
std::uint32_t WaitForEvents(const std::vector<std::int64_t>& handles, int ms, std::size_t* which = nullptr);

}  // namespace HyaCore
