// The agent host: the application object that sets up the process, reads the
// command line, the INI file and the registry into the settings tree, and
// runs the agent's Lua application interactively or as a service.
//
// Built twice: hya (HYA_GUI=1, the GTK application class, end-of-session
// handlers active) and hya_console (the console application class).
#pragma once

#include <atomic>
#include <csignal>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wx/intl.h>
#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/cmdline.h>
#include <wx/string.h>
#include <wx/timer.h>
class wxEventLoopSource;
#if HYA_GUI
#include <wx/frame.h>
#endif

#include "apps/hya/etc_folder.hpp"
#include "apps/hya/trace.hpp"
#include "platform/change_watch.hpp"
#include "core/hya_core.hpp"

struct lua_State;

#if HYA_GUI
using CAgentAppBase = wxApp;
using CAgentAppTraitsBase = wxGUIAppTraits;
#else
using CAgentAppBase = wxAppConsole;
using CAgentAppTraitsBase = wxConsoleAppTraits;
#endif

// Every toolkit log record goes to the core library's disk log.
class CAgentAppTraits : public CAgentAppTraitsBase {
 public:
  wxLog* CreateLogTarget() override { return new HyaCore::CLog2Disk; }
};

// The hidden top window with its one-second timer. In hya_console it has no
// window: the console build keeps only the timer.
#if HYA_GUI
class CAgentFrame : public wxFrame {
 public:
  CAgentFrame(wxWindow* parent, const wxString& title);
#else
class CAgentFrame : public wxEvtHandler {
 public:
  CAgentFrame(void* parent, const wxString& title);
#endif
  ~CAgentFrame() override;
  static constexpr int kTimerId = 5999;
  static constexpr unsigned kWmTimeChange = 0x1E;
  void StartTimer() { m_timer.Start(1000); }
  // The frame's message handler: WM_TIMECHANGE raises "app.clockChange"
  // unless the last raise (or the frame's creation) is under 2000 ms ago.
  long MSWWindowProc(unsigned message, unsigned long wparam, long lparam);

 private:
  class ClockSource;
  void OnTimer(wxTimerEvent& event);
  std::uint32_t m_lastClockChange;
  wxTimer m_timer;
  hya::platform::ClockWatch m_clock;
  std::unique_ptr<ClockSource> m_clockHandler;
  wxEventLoopSource* m_clockSource = nullptr;
  hya::platform::AddressWatch m_address;
};

class CScriptThread : public HyaCore::CRunnable {
 public:
  CScriptThread(bool reserved, int id, bool detached) : CRunnable(reserved, id, detached) {}
  const char* GetRunnableName() const override { return "CScriptThread"; }
  void Run() override;
};

class CAgentApp : public CAgentAppBase {
 public:
  CAgentApp();
  ~CAgentApp() override;

  bool OnInit() override;
  int OnRun() override;
  int OnExit() override;
  void OnInitCmdLine(wxCmdLineParser& parser) override;
  bool OnCmdLineParsed(wxCmdLineParser& parser) override;
  void OnUnhandledException() override;
  wxAppTraits* CreateTraits() override;
#if HYA_GUI
  // SIGTERM and SIGHUP: the end of the desktop session. Held by main before
  // the toolkit starts its threads; the event loop reads them.
  static inline const std::vector<int> kSessionSignals{SIGTERM, SIGHUP};
#endif

  // Part of the run (script thread and service threads).
  int OnRunScript();
  int StartLuaApp();
  int RunAppMethod(const char* name);
  int RunString(const std::string& chunk);
  int RunChunk(wxInputStream& in, wxOutputStream& out, const std::string& name);
  int RunUnitTest();
  static int SetupLua(lua_State* L);
  static void PushDom(lua_State* L, HyaCore::CDom* dom);

  // The end-of-session handlers (hya); SIGTERM and SIGHUP stand for the session's end.
  void OnQueryEndSession();
  void OnEndSession(bool logging_off);

  // The options of the command line, after the toolkit's own.
  static void AddOptions(wxCmdLineParser& parser);
  // -h or --help: writes the usage on standard output and answers true, before
  // the toolkit starts (the GUI build needs no display for it) and before anything runs.
  static bool PrintUsageIfAsked(int argc, char** argv);

  // The program's arguments as given (UTF-8), kept by main for the Lua arg table.
  static std::vector<std::string>& ProgramArgs();

  // The chunk that loads the application module: the name sits in a long
  // bracket that no part of it can close.
  static std::string RequireChunk(const std::string& app_name);
  // The chunk of a unit-test run: the path as a fully escaped Lua string.
  static std::string UnitTestChunk(const std::string& script_path);
  // ExpandPluginPaths of the ';' list and the ',' list of plugins.
  static wxString ExpandPluginPaths(const wxString& list, const wxString& plugins);

 private:
  // The steps of OnCmdLineParsed, in their order.
  void ReadNames(const wxCmdLineParser& parser);        // the program, the application name
  void ReadSwitches(const wxCmdLineParser& parser);     // background, install_plugins, extdir
  void ReadSearchPaths(const wxCmdLineParser& parser);  // plugins, Lua paths, zippath
  // The work folder, made when missing and kept ours alone; its path.
  wxString MakeWorkFolder(const wxCmdLineParser& parser);
  wxString WorkFolder(const wxCmdLineParser& parser, const wxString& bin);
  void ReadTraceAndVariables(const wxCmdLineParser& parser);
  void ReadUnitTest(const wxCmdLineParser& parser);
  // The INI files into the tree: trace, FIPSMode, DumpLevel, sqlite.config*.
  void ReadConfiguration(const wxString& ini, const wxString& global);
  // Dumps the Lua state for a dump control: at once when Lua is idle, else
  // from the count hook on the thread that runs Lua, waiting 5 s at most.
  void DumpLua(int kind);
  // The count hook SetupLua installs for good, before any coroutine exists
  // (coroutines inherit it): every kDumpHookCount instructions it looks
  // whether a dump is pending.
  static void DumpHook(lua_State* L, struct lua_Debug* ar);
  static constexpr int kDumpHookCount = 1000;

  bool m_bInstallPlugins = false;
  bool m_bAgentMode = false;
  bool m_bBackground = false;
  wxString m_strExtDir;
  HyaCore::CDom* m_pDom = nullptr;
  std::atomic<HyaCore::CLuaInterpreter*> m_pLua{nullptr};  // made on the service thread, seen by controls
  std::int64_t m_startTime = 0;
  wxLocale m_locale;  // the user's language for the toolkit's own texts
  wxString m_strUnitTest;
  wxString m_strZipPath;
  wxString m_strBinDir;
#if HYA_GUI
  wxWindow* m_pHiddenParent = nullptr;
#endif
  CAgentFrame* m_pFrame = nullptr;

  // Entry into the Lua state: held while a chunk runs.
  std::mutex m_luaMutex;
  std::mutex m_dumpMutex;
  std::condition_variable m_dumpDone;
  std::atomic<int> m_pendingDump{0};  // dump kind the hook is to run (0: none); taken by exchange
  bool m_dumped = false;               // under m_dumpMutex: the hook has dumped
};

wxDECLARE_APP(CAgentApp);
