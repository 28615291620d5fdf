/*
 * Wraps a Lua state for the host and shows the settings tree to scripts as full userdata of class
 * "SLB.Dom", whose methods forward to CDom and report failures as nil, a code and a message.
 * CLuaInterpreter opens the libraries, swaps in the shell commands and records Lua's default
 * package paths at construction, so SetPackagePaths can rebuild both paths from them. RunScript
 * loads text chunks only and runs them under a traceback handler. RegisterLoader adds a searcher
 * to package.searchers that finds modules inside the ZIP archives listed in the tree's
 * "app.lua.zippath" setting. DumpAllLua writes the running stack, and the coroutines that globals
 * hold, to the disk log, and runs every step that can raise a Lua error inside a protected call.
 */
#include "core/lua.hpp"

#include <cmath>
#include <memory>
#include <vector>

#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include "core/dom.hpp"
#include "core/log.hpp"
#include "core/lua_shell.hpp"
#include "core/system.hpp"

namespace HyaCore {

namespace {

// Message handler for RunScript's lua_pcall. A string or number error gets a traceback from level
// 1, which leaves this handler's own frame out. A non-string object whose __tostring gives a
// string returns that text alone, without a traceback. Anything else becomes "(error object is a
// table value)" or the like, as the test with error({}) expects.
int Traceback(lua_State* L) {
  const char* msg = lua_tostring(L, 1);
  if (!msg) {
    if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) return 1;
    msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  }
  luaL_traceback(L, L, msg, 1);
  return 1;
}

// Joins the non-empty parts with ';' in the order front, ours, defaults, so no empty entry
// appears. Example: ("/x/?.lua", "", "D") gives "/x/?.lua;D", and three empty parts give "".
std::string JoinPath(const std::string& front, const std::string& ours, const std::string& defaults) {
  std::string out;
  for (const auto* part : {&front, &ours, &defaults}) {
    if (part->empty()) continue;
    if (!out.empty()) out += ';';
    out += *part;
  }
  return out;
}

// --- "SLB.Dom" members: dom:Method(...); failures give nil, a Windows code and a message.

CDom* Self(lua_State* L) {
  // luaL_argerror raises and does not return, so callers always get a non-null tree; a first
  // argument that is not an "SLB.Dom" object ends in a Lua error.
  CDom* dom = SLB::ToDom(L, 1);
  if (!dom) luaL_argerror(L, 1, "SLB.Dom expected");
  return dom;
}

// Three results, matching the failure shape the members promise: nil, the numeric code, then the
// message.
int Fail(lua_State* L, int code, const char* message) {
  lua_pushnil(L);
  lua_pushinteger(L, code);
  lua_pushstring(L, message);
  return 3;
}

// Maps the tree's value variant to Lua: both string kinds become UTF-8 Lua strings, an integer
// becomes a Lua number and a missing key becomes nil; any remaining alternative is read as bool.
int DomGet(lua_State* L) {
  CDom* dom = Self(L);
  auto v = dom->GetValue(luaL_checkstring(L, 2));
  if (!v) lua_pushnil(L);
  else if (auto* s = std::get_if<std::string>(&*v)) lua_pushlstring(L, s->data(), s->size());
  else if (auto* w = std::get_if<wxString>(&*v)) {
    std::string u = w->utf8_string();
    lua_pushlstring(L, u.data(), u.size());
  } else if (auto* i = std::get_if<std::int64_t>(&*v)) lua_pushnumber(L, static_cast<lua_Number>(*i));
  else lua_pushboolean(L, std::get<bool>(*v));
  return 1;
}

int DomSet(lua_State* L) {
  CDom* dom = Self(L);
  const char* key = luaL_checkstring(L, 2);
  // LUA_TNONE covers dom:Set(key) with no value, which clears the key just as an explicit nil
  // does.
  switch (lua_type(L, 3)) {
    case LUA_TNONE:
    case LUA_TNIL: dom->SetNil(key); break;
    case LUA_TBOOLEAN: dom->Set(key, lua_toboolean(L, 3) != 0); break;
    case LUA_TNUMBER: {
      lua_Number n = lua_tonumber(L, 3);
      // Whole numbers within the std::int64_t range (about ±9.22e18) are stored as integers, so 5
      // is stored as 5; the bound keeps the cast defined. Other numbers, such as 2.5, are stored
      // as Lua's text of them, "2.5".
      if (std::floor(n) == n && std::fabs(n) < 9.2e18) dom->Set(key, static_cast<std::int64_t>(n));
      else dom->Set(key, std::string(lua_tostring(L, 3)));
      break;
    }
    case LUA_TSTRING: {
      std::size_t len;
      const char* s = lua_tolstring(L, 3, &len);
      dom->Set(key, std::string(s, len));
      break;
    }
    default: return luaL_argerror(L, 3, "nil, boolean, number or string expected");
  }
  lua_pushboolean(L, 1);
  return 1;
}

int DomSetNil(lua_State* L) {
  Self(L)->SetNil(luaL_checkstring(L, 2));
  lua_pushboolean(L, 1);
  return 1;
}

int DomConditionRaise(lua_State* L) {
  Self(L)->ConditionRaise(luaL_checkstring(L, 2));
  return 0;
}

int DomConditionCount(lua_State* L) {
  lua_pushnumber(L, static_cast<lua_Number>(Self(L)->ConditionCount(luaL_checkstring(L, 2))));
  return 1;
}

int DomConditionWait(lua_State* L) {
  CDom* dom = Self(L);
  const char* name = luaL_checkstring(L, 2);
  // When omitted, seen defaults to 0 and the wait time to -1; both are passed unchanged to
  // ConditionWait, whose result is returned as a Lua number.
  auto seen = static_cast<std::uint64_t>(luaL_optnumber(L, 3, 0));
  int ms = static_cast<int>(luaL_optinteger(L, 4, -1));
  lua_pushnumber(L, static_cast<lua_Number>(dom->ConditionWait(name, seen, ms)));
  return 1;
}

int DomAgentEventWrite(lua_State* L) {
  CDom* dom = Self(L);
  CAgentEvent event;
  event.SetEventCode(static_cast<int>(luaL_checkinteger(L, 2)));
  // Severity defaults to CAgentEvent::Info and the data to an empty string.
  event.SetSeverity(static_cast<CAgentEvent::Severity>(luaL_optinteger(L, 3, CAgentEvent::Info)));
  event.SetData(wxString::FromUTF8(luaL_optstring(L, 4, "")));
  std::int64_t now = TimeNowMillis();
  event.SetJTime(now);
  // Both times come from one reading: the milliseconds go to JTime and the whole seconds to Time,
  // so 12345 ms gives 12.
  event.SetTime(now / 1000);
  if (!dom->AgentEventWrite(event)) return Fail(L, 3, "the work folder is not known or cannot be written");
  lua_pushboolean(L, 1);
  return 1;
}

int DomGetPluginWorkdir(lua_State* L) {
  CDom* dom = Self(L);
  std::string dir = dom->GetPluginWorkdirWx(wxString::FromUTF8(luaL_optstring(L, 2, ""))).utf8_string();
  // An empty folder path counts as failure, giving nil, 3 and the message, as the binder test
  // expects from a tree with no work folder set.
  if (dir.empty()) return Fail(L, 3, "the work folder is not known");
  lua_pushlstring(L, dir.data(), dir.size());
  return 1;
}

int DomShouldExit(lua_State* L) {
  CDom* dom = Self(L);
  // The optional argument defaults to 0; the second parameter is passed as null.
  lua_pushboolean(L, dom->ShouldExit(static_cast<int>(luaL_optinteger(L, 2, 0)), nullptr));
  return 1;
}

int DomSignalEvent(lua_State* L) {
  // Only checks that the first argument is a tree. The handle comes from the second argument, a
  // Lua number cast to std::int64_t.
  Self(L);
  auto handle = static_cast<std::int64_t>(luaL_checknumber(L, 2));
  // Any nonzero result from SetEventHandle is reported as code 6 with the invalid-handle message.
  if (SetEventHandle(handle) != 0) return Fail(L, 6, "The handle is invalid.");
  lua_pushboolean(L, 1);
  return 1;
}

int DomWaitEvent(lua_State* L) {
  Self(L);
  auto handle = static_cast<std::int64_t>(luaL_checknumber(L, 2));
  int ms = static_cast<int>(luaL_optinteger(L, 3, -1));
  std::uint32_t rc = WaitForEvents({handle}, ms);
  if (rc == 6) return Fail(L, 6, "The handle is invalid.");
  // Of WaitForEvents' results, 0 gives true and 6 gives the failure triple; every other result,
  // such as the end of the wait time, gives false. The wait time defaults to -1.
  lua_pushboolean(L, rc == 0);
  return 1;
}

// PushDomClass installs this as __gc, so collecting a dom object frees only Lua's block that holds
// the pointer.
int DomCollect(lua_State*) { return 0; }  // a reference: the tree is not ours to delete

// PushDomClass installs this method table as __index; luaL_setfuncs stops at the null pair, which
// must stay last.
const luaL_Reg kDomMembers[] = {
    {"Get", DomGet},
    {"Set", DomSet},
    {"SetNil", DomSetNil},
    {"ConditionRaise", DomConditionRaise},
    {"ConditionCount", DomConditionCount},
    {"ConditionWait", DomConditionWait},
    {"AgentEventWrite", DomAgentEventWrite},
    {"GetPluginWorkdir", DomGetPluginWorkdir},
    {"ShouldExit", DomShouldExit},
    {"SignalEvent", DomSignalEvent},
    {"WaitEvent", DomWaitEvent},
    {"DumpAllLua", CDom::DumpAllLua},
    {nullptr, nullptr},
};

// --- the ZIP searcher

bool ReadZipEntry(const wxString& zip, const wxString& entry, std::string& out) {
  // Gives the bytes of the first non-directory entry whose Unix-style name equals entry, such as
  // "a/b.lua". Returns false when the file is absent, cannot be opened or has no such entry.
  if (!wxFileExists(zip)) return false;
  wxLogNull quiet;  // a broken archive is one where the module is not
  wxFFileInputStream file(zip);
  if (!file.IsOk()) return false;
  wxZipInputStream in(file);
  std::unique_ptr<wxZipEntry> e;
  // Each GetNextEntry result is owned by e, so the previous entry is deleted as the next one is
  // taken; a null ends the loop.
  while (e.reset(in.GetNextEntry()), e) {
    if (e->IsDir() || e->GetName(wxPATH_UNIX) != entry) continue;
    char buf[8192];
    while (in.Read(buf, sizeof buf).LastRead() > 0) out.append(buf, in.LastRead());
    // Returns after the first match, so a later entry with the same name is never read.
    return true;
  }
  return false;
}

// A package.searchers entry that follows Lua's protocol. On success it returns the loader chunk
// and the "archive:entry" string, which require passes on to the loader. On failure it returns a
// string of "no file" lines that require adds to its error. The tree pointer is the closure's
// light userdata upvalue, so the tree must outlive any require on this state.
int ZipSearcher(lua_State* L) {
  auto* dom = static_cast<CDom*>(lua_touserdata(L, lua_upvalueindex(1)));
  std::string name = luaL_checkstring(L, 1);
  // Module names map to paths: "a.b" becomes "a/b", tried as "a/b.lua" and then "a/b/init.lua".
  for (auto& c : name)
    if (c == '.') c = '/';
  // Without a tree the list is empty, and the searcher reports nothing found with an empty string.
  wxString list = dom ? dom->GetWxString("app.lua.zippath") : wxString();
  std::string tried;
  // Archives are tried in their listed order, and the first that holds either entry wins; '\0' as
  // the escape character leaves backslashes in paths untouched.
  for (const auto& zip : wxSplit(list, ';', '\0')) {
    if (zip.empty()) continue;
    for (const std::string& entry : {name + ".lua", name + "/init.lua"}) {
      std::string text;
      std::string where = zip.utf8_string() + ":" + entry;
      if (!ReadZipEntry(zip, wxString::FromUTF8(entry), text)) {
        tried += "\n\tno file '" + where + "'";
        continue;
      }
      // The chunk name "@archive:entry" makes messages and tracebacks show that location, and mode
      // "t" refuses binary chunks. A found entry that does not compile raises at once instead of
      // moving on to later archives.
      if (luaL_loadbufferx(L, text.data(), text.size(), ("@" + where).c_str(), "t") != LUA_OK)
        return luaL_error(L, "error loading module '%s' from '%s':\n\t%s", lua_tostring(L, 1), where.c_str(),
                          lua_tostring(L, -1));
      lua_pushstring(L, where.c_str());
      return 2;
    }
  }
  lua_pushstring(L, tried.c_str());
  return 1;
}

// --- DumpAllLua

// A Lua error must not unwind through C++ frames (it is a long jump: their
// strings would leak). So whatever may fail, a value's __tostring above all,
// runs in a protected call of its own; a failure returns false with the error
// on top of L's stack, and DumpAllLua raises it once no C++ object is alive.

// The text of the value on top of L, which it replaces; false with the error instead.
bool ValueText(lua_State* L, std::string& out) {
  // A capture-free lambda converts to lua_CFunction. luaL_tolstring may run the value's
  // __tostring, which is why it runs under lua_pcall.
  lua_pushcfunction(L, [](lua_State* S) {
    luaL_tolstring(S, 1, nullptr);
    return 1;
  });
  // Puts the function below the value, so the pcall consumes both and leaves either the text or
  // the error in the value's slot.
  lua_insert(L, -2);
  if (lua_pcall(L, 1, 1, 0) != LUA_OK) return false;
  const char* text = lua_tostring(L, -1);
  // Copies the text, since the caller pops the Lua string right after.
  out = text ? text : "?";
  return true;
}

// Runs on L, the running thread. A local of another (suspended) thread is
// moved to L before it is made text: its __tostring runs, and may fail, here
// and not on a thread that cannot run it.
bool DumpThread(lua_State* L, lua_State* co, const std::string& title, bool locals) {
  // Pushes co's traceback onto L from level 0, with the title as its first line; it is then copied
  // into text and popped.
  luaL_traceback(L, co, title.c_str(), 0);
  std::string text = lua_tostring(L, -1);
  lua_pop(L, 1);
  if (locals) {
    lua_Debug ar;
    // Walks co's frames from the innermost (level 0) outward, and within each frame its locals
    // from index 1 until lua_getlocal returns null.
    for (int level = 0; lua_getstack(co, level, &ar); ++level) {
      const char* local;
      for (int i = 1;; ++i) {
        // co needs a slot for lua_getlocal's push, and L needs room for the value, ValueText's
        // function and what luaL_tolstring pushes. On failure the message is left on L's top, as
        // DumpAll expects.
        if (!lua_checkstack(co, 1) || !lua_checkstack(L, 4)) {
          lua_pushstring(L, "no stack room to dump the locals");
          return false;
        }
        if ((local = lua_getlocal(co, &ar, i)) == nullptr) break;
        std::string name = local;
        lua_xmove(co, L, 1);  // nothing when co is L
        std::string value;
        // On failure the error stays on L's top and the text gathered so far is dropped.
        if (!ValueText(L, value)) return false;
        lua_pop(L, 1);
        // One line per local, such as "[1] n = 2", with the frame level in brackets.
        text += "\n\t[" + std::to_string(level) + "] " + name + " = " + value;
      }
    }
  }
  // Writes the whole dump as one "Info" record, and only once every local has been turned into
  // text.
  DiskLogWrite("Info", text);
  return true;
}

// DumpAllLua's work: the number of stacks written, or -1 with the error on top.
int DumpAll(lua_State* L) {
  // Argument 3 asks for coroutines and argument 5 for locals; arguments 1, 2 and 4 are not read
  // here. The tests call DumpAllLua(dom, nil, true, true, true), which asks for both.
  bool threads = lua_toboolean(L, 3) != 0;
  bool locals = lua_toboolean(L, 5) != 0;
  if (!DumpThread(L, L, "Lua stack of the running thread:", locals)) return -1;
  int count = 1;
  // Without coroutines only the running thread is written, so the count is 1.
  if (!threads) return count;
  // The coroutines the globals hold, directly or one table down.
  lua_pushglobaltable(L);
  lua_pushnil(L);
  // The stack holds the global table, the key and the value; each pass leaves the key for
  // lua_next.
  while (lua_next(L, -2)) {
    auto dump = [&](int idx, const std::string& where) {
      // Returns true to go on. Non-threads and the running thread itself are skipped; every other
      // thread found is counted before it is written, so workers.one in the test brings the count
      // to 2.
      if (lua_type(L, idx) != LUA_TTHREAD) return true;
      lua_State* co = lua_tothread(L, idx);
      if (co == L) return true;
      ++count;
      return DumpThread(L, co, "Lua stack of coroutine " + where + ":", locals);
    };
    // The key is read with lua_tostring only when it already is a string, since on a number key it
    // would convert the key in place and confuse lua_next. Other keys show as "?".
    std::string key = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : "?";
    if (!dump(-1, key)) return -1;
    // Tables one level down are searched too, except _G, the global table being walked, and
    // package.
    if (lua_istable(L, -1) && key != "_G" && key != "package") {
      lua_pushnil(L);
      while (lua_next(L, -2)) {
        std::string inner = key + "." + (lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : "?");
        if (!dump(-1, inner)) return -1;
        lua_pop(L, 1);
      }
    }
    // Pops the value. The early returns skip these pops and leave the error on top, where
    // DumpAllLua raises it.
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return count;
}

}  // namespace

// The first parameter is unused. A null state from luaL_newstate leaves m_L null and skips all
// setup. The defaults are read right after the libraries open, before SetPackagePaths can change
// them; without open_libs there is no package table, and both defaults stay empty.
CLuaInterpreter::CLuaInterpreter(bool, const char* script_name, bool open_libs)
    : m_L(luaL_newstate()), m_strScript(script_name ? script_name : "") {
  if (!m_L) return;
  if (open_libs) {
    luaL_openlibs(m_L);
    // Replaces os.execute and io.popen only after luaL_openlibs, since those functions must exist
    // to be replaced.
    OpenShellCommands(m_L);
  }
  lua_getglobal(m_L, "package");
  if (lua_istable(m_L, -1)) {
    lua_getfield(m_L, -1, "path");
    if (const char* p = lua_tostring(m_L, -1)) m_strDefaultPath = p;
    lua_getfield(m_L, -2, "cpath");
    if (const char* p = lua_tostring(m_L, -1)) m_strDefaultCPath = p;
    lua_pop(m_L, 2);
  }
  lua_pop(m_L, 1);
}

CLuaInterpreter::~CLuaInterpreter() {
  if (m_L) lua_close(m_L);
}

void CLuaInterpreter::SetPackagePaths(const char* bin, const char* lua_path, const char* lua_cpath) {
  std::string b = bin ? bin : "";
  // The paths are rebuilt from the saved defaults on each call, so a second call replaces them
  // instead of lengthening them. With bin "/opt/q/bin" and lua_path "/x/?.lua", path becomes
  // "/x/?.lua;/opt/q/bin/?.lua;" followed by Lua's default.
  std::string path = JoinPath(lua_path ? lua_path : "", b.empty() ? "" : b + "/?.lua", m_strDefaultPath);
  std::string cpath =
      JoinPath(lua_cpath ? lua_cpath : "", b.empty() ? "" : b + "/?.so;" + b + "/lib/?.so", m_strDefaultCPath);
  lua_getglobal(m_L, "package");
  // Without a package table, as when the libraries were not opened, the call does nothing.
  if (!lua_istable(m_L, -1)) {
    lua_pop(m_L, 1);
    return;
  }
  lua_pushstring(m_L, path.c_str());
  lua_setfield(m_L, -2, "path");
  lua_pushstring(m_L, cpath.c_str());
  lua_setfield(m_L, -2, "cpath");
  lua_pop(m_L, 1);
}

int CLuaInterpreter::RunScript(wxInputStream& in, int nargs, int nresults, const char* chunk_name, wxOutputStream&) {
  // Clears the previous error, so GetErrorInfo only ever shows this run's.
  m_strError.clear();
  std::string text;
  char buf[8192];
  while (in.Read(buf, sizeof buf).LastRead() > 0) text.append(buf, in.LastRead());
  // The whole stream is read into memory first. Mode "t" refuses binary chunks with status 3, and
  // a null chunk_name falls back to the script name given at construction.
  int status = luaL_loadbufferx(m_L, text.data(), text.size(), chunk_name ? chunk_name : m_strScript.c_str(), "t");
  if (status != LUA_OK) {
    m_strError = wxString::FromUTF8(lua_tostring(m_L, -1) ? lua_tostring(m_L, -1) : "(no message)");
    // On a load failure the message and the nargs arguments are popped, leaving the caller's stack
    // as it was below the arguments.
    lua_pop(m_L, 1 + nargs);
    return status;
  }
  // Example: with 2 arguments at 1 and 2 and the chunk at 3, func is 1. The chunk moves to 1; then
  // Traceback goes to 1, the chunk to 2 and the arguments to 3 and 4.
  int func = lua_gettop(m_L) - nargs;
  lua_insert(m_L, func);  // the chunk below its arguments
  lua_pushcfunction(m_L, Traceback);
  lua_insert(m_L, func);
  // lua_pcall replaces the chunk and its arguments with nresults results, or with one error value
  // that has passed through Traceback.
  status = lua_pcall(m_L, nargs, nresults, func);
  if (status != LUA_OK) {
    m_strError = wxString::FromUTF8(lua_tostring(m_L, -1) ? lua_tostring(m_L, -1) : "(no message)");
    lua_pop(m_L, 1);
  }
  // Removes the handler, which sits below the results, leaving only the results on success and
  // nothing on failure.
  lua_remove(m_L, func);
  return status;
}

namespace SLB {

void PushDomClass(lua_State* L) {
  // luaL_newmetatable returns 0 when the registry already holds the class and leaves that
  // metatable pushed. The fields are therefore set once per state, and the stack grows by one
  // either way.
  if (luaL_newmetatable(L, kDomClass)) {
    lua_newtable(L);
    luaL_setfuncs(L, kDomMembers, 0);
    lua_setfield(L, -2, "__index");
    lua_pushstring(L, kDomClass);
    lua_setfield(L, -2, "__class");
    lua_pushcfunction(L, DomCollect);
    lua_setfield(L, -2, "__gc");
  }
}

void PushDom(lua_State* L, CDom* dom) {
  if (!dom) {
    lua_pushnil(L);
    return;
  }
  // The userdata holds only the pointer; the tree is neither copied nor owned.
  auto** ref = static_cast<CDom**>(lua_newuserdata(L, sizeof(CDom*)));
  *ref = dom;
  PushDomClass(L);
  lua_setmetatable(L, -2);
}

CDom* ToDom(lua_State* L, int idx) {
  // luaL_testudata returns null, instead of raising, for any value whose metatable is not the
  // registry's "SLB.Dom" one.
  auto** ref = static_cast<CDom**>(luaL_testudata(L, idx, kDomClass));
  return ref ? *ref : nullptr;
}

}  // namespace SLB

// Returns false, with the stack as it was, when package or package.searchers is missing. The
// searcher carries this tree as a light userdata upvalue.
bool CDom::RegisterLoader(lua_State* L) {
  lua_getglobal(L, "package");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return false;
  }
  lua_getfield(L, -1, "searchers");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 2);
    return false;
  }
  // Insert at 3: after the preload and package.path searchers.
  int n = static_cast<int>(lua_rawlen(L, -1));
  // Shifts entries 3 to n up by one, from the top down, so none is overwritten. With Lua's four
  // standard searchers n is 4: entry 4 moves to 5, entry 3 moves to 4, and the ZIP searcher takes
  // 3, after the preload and package.path searchers.
  for (int i = n; i >= 3; --i) {
    lua_rawgeti(L, -1, i);
    lua_rawseti(L, -2, i + 1);
  }
  lua_pushlightuserdata(L, this);
  lua_pushcclosure(L, ZipSearcher, 1);
  // With fewer than two entries the searcher is appended instead, at n + 1.
  lua_rawseti(L, -2, n >= 2 ? 3 : n + 1);
  lua_pop(L, 2);
  return true;
}

int CDom::DumpAllLua(lua_State* L) {
  // DumpAll's strings are destroyed by the time it returns, so lua_error's long jump passes over
  // no live C++ object.
  const int count = DumpAll(L);
  if (count < 0) return lua_error(L);
  lua_pushinteger(L, count);
  return 1;
}

}  // namespace HyaCore
