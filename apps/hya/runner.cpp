// The run of the agent host: the event loop and the script thread, the Lua
// application's init/main/shutdown; the service life cycle is the service
// host's.
#include <csignal>
#include <cstdio>
#include <latch>
#include <memory>
#include <utility>

#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>
#if HYA_GUI
#include <wx/toplevel.h>
#include <wx/weakref.h>
#endif
#include <wx/mstream.h>
#include <wx/sstream.h>
#include <wx/wfstream.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "apps/hya/app.hpp"
#include "apps/hya/fips_switch.hpp"
#include "apps/hya/plugin_installer.hpp"
#include "apps/hya/service_host.hpp"
#include "apps/hya/windows_error.hpp"
#include "platform/signals.hpp"
#include "platform/windows_code.hpp"

namespace {

std::string Utf8(const wxString& s) { return s.utf8_string(); }

// Writes text to standard error as it is.
void ToStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

#if HYA_GUI
// SIGTERM and SIGHUP: the desktop session is ending.
// The system ends a process whose session has ended: when the handlers
// closed no window (the application had not asked to exit), the loop ends here.
void OnSessionSignal(int signo) {
  wxGetApp().OnQueryEndSession();
  wxGetApp().OnEndSession(signo == SIGHUP);
  bool closing = false;
  for (auto* win : wxTopLevelWindows)
    if (win->IsBeingDeleted()) closing = true;
  if (!closing)
    if (auto* loop = wxEventLoopBase::GetActive()) loop->Exit(0);
}

// The session signals (held since main) read by the event loop, while it runs.
class SessionSignals : public wxEventLoopSourceHandler {
 public:
  SessionSignals() {
    auto fd = hya::platform::SignalFd::Open(CAgentApp::kSessionSignals);
    if (!fd) {
      LogWindowsError(fd.error(), "signalfd()");
      return;
    }
    m_fd = std::move(*fd);
    m_source.reset(wxEventLoopBase::AddSourceForFD(m_fd.fd(), this, wxEVENT_SOURCE_INPUT));
  }
  void OnReadWaiting() override {
    while (auto s = m_fd.Take()) OnSessionSignal(s->signo);
  }
  void OnWriteWaiting() override {}
  void OnExceptionWaiting() override {}

 private:
  hya::platform::SignalFd m_fd;
  std::unique_ptr<wxEventLoopSource> m_source;  // deleting it takes the descriptor out of the loop
};
#endif

// The process's standard output as a stream that does not own it.
class StdoutStream : public wxOutputStream {
 protected:
  size_t OnSysWrite(const void* buffer, size_t size) override { return std::fwrite(buffer, 1, size, stdout); }
};

}  // namespace

int CAgentApp::OnRun() {
  if (!CFipsSwitch().SetFipsMode(m_pDom->GetWxString("app.fipsmode"))) return 0;
  if (!m_bBackground) wxLog::SetLogLevel(static_cast<wxLogLevel>(10000));
#if HYA_GUI
  // GTK cannot parent a frame on a window object without a system window:
  // the hidden parent is kept (and deleted with the application) but the
  // frame is a top-level window of its own.
  m_pHiddenParent = new wxWindow();
  m_pFrame = new CAgentFrame(nullptr, GetAppName());
  SetTopWindow(m_pFrame);
  SetExitOnFrameDelete(!m_bBackground);
  m_pFrame->Hide();
  // A service leaves them to their default actions (or to the service's own watch).
  std::unique_ptr<SessionSignals> session_signals;
  if (!m_bBackground) session_signals = std::make_unique<SessionSignals>();
  else hya::platform::ReleaseSignals(kSessionSignals);
#else
  m_pFrame = new CAgentFrame(nullptr, GetAppName());
#endif
  m_pFrame->StartTimer();
#if HYA_GUI
  wxWeakRef<CAgentFrame> alive(m_pFrame);
#endif

  // The script thread starts once the event loop runs: the loop it wakes at
  // its end must exist before any other thread may reach it.
  CScriptThread script(false, -1, false);
  script.SetDom(m_pDom);
  CallAfter([&script] { script.start(50, true, 0); });
  int r = CAgentAppBase::OnRun();
  script.requestExit();
  script.join();
#if HYA_GUI
  if (alive && !alive->IsBeingDeleted()) alive->Destroy();  // a session's end may have closed it
#else
  delete m_pFrame;
#endif
  m_pFrame = nullptr;
  return r;
}

void CScriptThread::Run() {
  // The control handler logs from this thread: straight to the disk log.
  wxLog::SetThreadActiveTarget(new HyaCore::CLog2Disk);
  int r = wxGetApp().OnRunScript();
  delete wxLog::SetThreadActiveTarget(nullptr);
  // The queued call (which wakes the event loop) ends the loop with r. It
  // waits until this thread is out of the toolkit's queueing code: the loop
  // it would still touch is deleted as soon as it ends.
  auto posted = std::make_shared<std::latch>(1);
  wxGetApp().CallAfter([r, posted] {
    posted->wait();
    if (auto* loop = wxEventLoopBase::GetActive()) loop->Exit(r);
    else wxGetApp().ExitMainLoop();
  });
  posted->count_down();
}

int CAgentApp::OnRunScript() {
  if (m_bBackground) {
    CServiceHost service(m_pDom, {[this] { return StartLuaApp(); }, [this](const char* name) { return RunAppMethod(name); },
                                  [this] { return m_pLua != nullptr; }, [this](int kind) { DumpLua(kind); }});
    if (service.Dispatch() != hya::platform::kErrorFailedServiceControllerConnect) return 0;
    HYA_TRACE("Srvc", "App is being run interactively - not as a service.");
    m_pDom->SetNil("app.background");
    m_bBackground = false;
  }
  int r = StartLuaApp();
  if (r != 0) return r;
  r = m_strUnitTest.empty() ? RunAppMethod("main") : RunUnitTest();
  if (r != 0) return r;
  HyaCore::RemoveCrashHandler();
  return RunAppMethod("shutdown");
}

std::string CAgentApp::RequireChunk(const std::string& app_name) {
  // The long bracket of the lowest level whose closing form first appears
  // where we put it.
  std::string eq;
  for (;; eq += '=') {
    std::string close = "]" + eq + "]";
    if ((app_name + close).find(close) == app_name.size()) break;
  }
  // A long bracket drops a line end that follows it: one more keeps the name whole.
  std::string lead = !app_name.empty() && (app_name[0] == '\n' || app_name[0] == '\r') ? "\n" : "";
  return "hyaAppModule = require([" + eq + "[" + lead + app_name + "]" + eq + "]);";
}

std::string CAgentApp::UnitTestChunk(const std::string& path) {
  std::string quoted;
  for (unsigned char c : path) {
    if (c == '\\') quoted += "\\\\";
    else if (c == '"') quoted += "\\\"";
    else if (c < 0x20 || c == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\%03u", c);  // three digits: a digit after it stays itself
      quoted += esc;
    }
    else quoted += static_cast<char>(c);
  }
  return "hyaunit = require('hyaunit'); return hyaunit(\"" + quoted + "\");";
}

int CAgentApp::StartLuaApp() {
  CPluginInstaller plugins(m_pDom, m_strBinDir, GetAppName());
  if (m_bInstallPlugins) {
    plugins.UninstallOldPlugins();
    plugins.InstallNewPlugins();
  }
  plugins.ExpandZippath(std::exchange(m_strZipPath, wxString()), m_strExtDir);
  auto* lua = new HyaCore::CLuaInterpreter(false, Utf8(wxString::Format("%s.lua", GetAppName())).c_str(), true);
  lua_State* L = lua->L();
  int status;
  {
    std::lock_guard lock(m_luaMutex);
    m_pLua = lua;
    lua_pushlightuserdata(L, this);
    lua_pushcclosure(L, SetupLua, 1);
    status = lua_pcall(L, 0, 0, 0);
    if (status != LUA_OK) {
      const char* msg = lua_tostring(L, -1);
      ToStderr(std::string("Error setting up Lua:\n") + (msg ? msg : "") + "\n");
      lua_pop(L, 1);
    }
  }
  if (status != LUA_OK) return status;
  int r = RunString(RequireChunk(Utf8(GetAppName())));
  return r == 0 ? RunAppMethod("init") : r;
}

void CAgentApp::PushDom(lua_State* L, HyaCore::CDom* dom) { HyaCore::SLB::PushDom(L, dom); }

int CAgentApp::SetupLua(lua_State* L) {
  auto* app = static_cast<CAgentApp*>(lua_touserdata(L, lua_upvalueindex(1)));
  luaL_checkversion(L);
  HyaCore::CDom* dom = app->m_pDom;
  std::string bin = Utf8(dom->GetWxString("app.path.bin")), path = Utf8(dom->GetWxString("app.lua.path")),
              cpath = Utf8(dom->GetWxString("app.lua.cpath"));
  app->m_pLua.load()->SetPackagePaths(bin.c_str(), path.c_str(), cpath.c_str());
  PushDom(L, dom);
  lua_pushvalue(L, -1);
  lua_setglobal(L, "dom0");
  lua_setglobal(L, "dom");
  dom->RegisterLoader(L);
  HYA_TRACE("Srvc", "ServiceMain() app.path.bin %s app.lua.path %s app.lua.cpath %s", wxString::FromUTF8(bin),
            wxString::FromUTF8(path), wxString::FromUTF8(cpath));
  HyaCore::LuaPatchForWin::LuaPatch(L);
  // Before the application's code runs: every coroutine it makes inherits the hook.
  lua_sethook(L, DumpHook, LUA_MASKCOUNT, kDumpHookCount);

  const auto& args = ProgramArgs();
  int n = static_cast<int>(args.size()), s = n;
  for (int i = 0; i < n; ++i)
    if (args[i] == "--") {
      s = i;
      break;
    }
  if (!lua_checkstack(L, n)) return luaL_error(L, "too many arguments to script");
  std::string name = Utf8(app->GetAppName());
  lua_createtable(L, n, 0);
  for (int i = 0; i < n; ++i) {
    const std::string& v = i == s ? name : args[i];
    lua_pushlstring(L, v.data(), v.size());
    lua_rawseti(L, -2, i - s);
  }
  if (s == n) {
    lua_pushlstring(L, name.data(), name.size());
    lua_rawseti(L, -2, 0);
  }
  lua_setglobal(L, "arg");
  return 0;
}

int CAgentApp::RunAppMethod(const char* name) {
  HYA_TRACE("Appl", "Running app's Lua method '%s'", name);
  std::string n = name;
  return RunString("if type(hyaAppModule." + n + ") == 'function' then return hyaAppModule." + n +
                   "(); else return 0; end;");
}

int CAgentApp::RunString(const std::string& chunk) {
  StdoutStream out;
  wxMemoryInputStream in(chunk.data(), chunk.size());
  int r = RunChunk(in, out, Utf8(GetAppName()));
  if (r != 0) ToStderr(Utf8(m_pLua.load()->GetErrorInfo()) + "\n");
  return r;
}

int CAgentApp::RunChunk(wxInputStream& in, wxOutputStream& out, const std::string& name) {
  HYA_TRACE("Appl", "Running chunk '%s'", wxString::FromUTF8(name));
  std::lock_guard lock(m_luaMutex);
  HyaCore::CLuaInterpreter* lua = m_pLua;
  lua_State* L = lua->L();
  int r = lua->RunScript(in, 0, 1, name.c_str(), out);
  if (r == 0) {
    r = lua_isnumber(L, -1) ? static_cast<int>(lua_tointeger(L, -1)) : 0;
    lua_pop(L, 1);
  }
  HYA_TRACE("Appl", "Chunk produced a return value of %d", r);
  return r;
}

int CAgentApp::RunUnitTest() {
  if (m_strUnitTest.empty()) return 0;
  std::string chunk = UnitTestChunk(Utf8(m_strUnitTest));
  StdoutStream out;
  wxMemoryInputStream in(chunk.data(), chunk.size());
  int r = RunChunk(in, out, "hyaunit");
  std::fflush(stdout);
  if (r != 0) ToStderr(Utf8(m_pLua.load()->GetErrorInfo()) + "\n");
  return r;
}

namespace {

// Calls DumpAllLua(dom, nil, ...) with the flags of a dump control, protected.
void CallDump(lua_State* L, HyaCore::CDom* dom, int kind) {
  lua_pushcfunction(L, HyaCore::CDom::DumpAllLua);
  HyaCore::SLB::PushDom(L, dom);
  int nargs = 1;
  if (kind == 129) {
    lua_pushnil(L);
    lua_pushboolean(L, 0);
    lua_pushboolean(L, 1);
    nargs = 4;
  } else if (kind == 130) {
    lua_pushnil(L);
    lua_pushboolean(L, 1);
    lua_pushboolean(L, 1);
    lua_pushboolean(L, 1);
    nargs = 5;
  }
  if (lua_pcall(L, nargs, 0, 0) != LUA_OK) lua_pop(L, 1);
}

}  // namespace

void CAgentApp::DumpHook(lua_State* L, lua_Debug*) {
  CAgentApp& app = wxGetApp();
  if (app.m_pendingDump.load(std::memory_order_relaxed) == 0) return;  // the common case: nothing to do
  int kind = app.m_pendingDump.exchange(0);
  if (kind == 0) return;  // the control took it back
  CallDump(L, app.m_pDom, kind);  // L: the thread running now, a coroutine or the main one
  std::lock_guard lock(app.m_dumpMutex);
  app.m_dumped = true;
  app.m_dumpDone.notify_all();
}

void CAgentApp::DumpLua(int kind) {
  HyaCore::CLuaInterpreter* lua = m_pLua;
  if (!lua) return;
  lua_State* L = lua->L();
  {
    std::lock_guard lock(m_dumpMutex);
    m_dumped = false;
  }
  m_pendingDump.store(kind);
  // Whichever comes first: Lua goes idle (we dump here, unless the hook
  // already took the request), or the hook dumps on the Lua thread.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (m_luaMutex.try_lock()) {
      if (m_pendingDump.exchange(0) != 0) CallDump(L, m_pDom, kind);
      m_luaMutex.unlock();  // else the hook dumped before Lua went idle
      return;
    }
    std::unique_lock lock(m_dumpMutex);
    if (m_dumpDone.wait_for(lock, std::chrono::milliseconds(20), [&] { return m_dumped; })) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  if (m_pendingDump.exchange(0) != 0)  // a late hook finds nothing to do
    wxLogWarning("The Lua state did not reach a point where it could be dumped within 5 s");
}

void CAgentApp::OnQueryEndSession() { HYA_TRACE("Appl", "OnQueryEndSession()"); }

void CAgentApp::OnEndSession(bool logging_off) {
  HYA_TRACE("Appl", "OnEndSession() - evt.GetLoggingOff()=%d", logging_off ? 1 : 0);
  if (m_bBackground) {
    HYA_TRACE("Appl", "OnEndSession() - log only if running in background.");
    return;
  }
#if HYA_GUI
  // The toolkit's own end-of-session handling: every top-level window closes.
  if (m_pDom->ShouldExit(0, nullptr))
    for (auto* win : wxTopLevelWindows) win->Close(true);
#endif
}
