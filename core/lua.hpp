// The Lua side of the core library: an interpreter wrapper, the binder that
// shows the settings tree to Lua as class "SLB.Dom", and the module loader for
// ZIP archives.
#pragma once

#include <string>

#include <wx/stream.h>
#include <wx/string.h>

extern "C" {
#include <lua.h>
}

namespace HyaCore {

class CDom;

class CLuaInterpreter {
 public:
  // A new Lua state with the standard libraries (open_libs).
  CLuaInterpreter(bool reserved, const char* script_name, bool open_libs);
  virtual ~CLuaInterpreter();
  CLuaInterpreter(const CLuaInterpreter&) = delete;
  CLuaInterpreter& operator=(const CLuaInterpreter&) = delete;

  lua_State* L() const { return m_L; }

  // package.path = lua_path;<bin>/?.lua;<Lua's default>, package.cpath =
  // lua_cpath;<bin>/?.so;<bin>/lib/?.so;<Lua's default> (empty parts left out).
  void SetPackagePaths(const char* bin, const char* lua_path, const char* lua_cpath);

  // Loads the text of in as a chunk named chunk_name and calls it with the
  // nargs values on the stack, keeping nresults results. Returns 0, or Lua's
  // status (2 run-time error, 3 syntax error, 4 out of memory); the message
  // and trace back are in GetErrorInfo. Only text chunks are loaded.
  int RunScript(wxInputStream& in, int nargs, int nresults, const char* chunk_name, wxOutputStream& out);
  wxString GetErrorInfo() const { return m_strError; }

 private:
  lua_State* m_L = nullptr;
  std::string m_strScript;
  std::string m_strDefaultPath, m_strDefaultCPath;
  wxString m_strError;
};

// The binder of the settings tree. The object refers to the tree and never
// owns it: collecting it leaves the tree alone.
namespace SLB {
inline constexpr const char* kDomClass = "SLB.Dom";
// Makes (once per state) and pushes the metatable of class "SLB.Dom".
void PushDomClass(lua_State* L);
// Pushes the tree as an "SLB.Dom" object (nil for null).
void PushDom(lua_State* L, CDom* dom);
// The tree of the object at idx (null when it is not one).
CDom* ToDom(lua_State* L, int idx);
}  // namespace SLB

}  // namespace HyaCore
