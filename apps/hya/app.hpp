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

class wxZipEntry;

// The etc folder: HYA_ETC_DIR, or /etc.
wxString EtcFolder();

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
  wxAppTraits* CreateTraits() override { return new CAgentAppTraits; }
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
  void ServiceMainEntry(std::vector<std::string> args);
  void ServiceMain(const std::vector<std::string>& args);
  std::uint32_t ServiceCtrl(std::uint32_t control, std::uint32_t event_type);
  bool SetServiceStatus(std::uint32_t state, std::uint32_t exit_code, std::uint32_t check_point, std::uint32_t wait_hint);
  static int SetupLua(lua_State* L);
  static void PushDom(lua_State* L, HyaCore::CDom* dom);

  // The end-of-session handlers (hya); SIGTERM and SIGHUP stand for the session's end.
  void OnQueryEndSession();
  void OnEndSession(bool logging_off);

  // The program's arguments as given (UTF-8), kept by main for the Lua arg table.
  static std::vector<std::string>& ProgramArgs();

  // The chunk that loads the application module: the name sits in a long
  // bracket that no part of it can close.
  static std::string RequireChunk(const std::string& app_name);
  // The chunk of a unit-test run: the path as a fully escaped Lua string.
  static std::string UnitTestChunk(const std::string& script_path);
  // ExpandPluginPaths of the ';' list and the ',' list of plugins.
  static wxString ExpandPluginPaths(const wxString& list, const wxString& plugins);

  // Plugin packages (plugins.cpp).
  static constexpr int kEventInstalled = 5101, kEventInstallFailed = 5102, kEventRemoved = 5105,
                       kEventRemoveFailed = 5106;
  void UninstallOldPlugins();
  void InstallNewPlugins();
  void ExpandZippath();
  static bool InstallPluginZipCB(void* context, const wxZipEntry& entry, const wxString& target);
  static bool UninstallPluginZipCB(void* context, const wxZipEntry& entry, const wxString& target);
  // The files (no folders, no hidden files) of folder whose names match the
  // pattern (case-sensitive), sorted by the bytes of the full path.
  static std::vector<wxString> ListFiles(const wxString& folder, const wxString& pattern);
  // "Feature-RELAY-Windows-1.0.0" gives "RELAY", "Pack-X" "X", "Single" "Single".
  static wxString PluginName(const wxString& base);

  // The relay plugin's leftover processes and locked files.
  void CheckOldWebServer();
  bool ShutdownHyvp(const wxString& prefix);
  bool ShutdownNginx(const wxString& prefix);
  bool RenameLockedFile(const wxString& name);
  // The argument text of the web server's quit command.
  static wxString NginxQuitArguments(const wxString& relay);

 private:
  bool SetFipsMode();
  wxString WorkFolder(const wxCmdLineParser& parser, const wxString& bin);
  // Dumps the Lua state for a dump control: at once when Lua is idle, else
  // from the count hook on the thread that runs Lua, waiting 5 s at most.
  void DumpLua(int kind);
  // The count hook SetupLua installs for good, before any coroutine exists
  // (coroutines inherit it): every kDumpHookCount instructions it looks
  // whether a dump is pending.
  static void DumpHook(lua_State* L, struct lua_Debug* ar);
  static constexpr int kDumpHookCount = 1000;

  // Written by the service thread, read by the control handler's thread.
  std::atomic<int> m_bHardened{0};
  bool m_bInstallPlugins = false;
  bool m_bAgentMode = false;
  bool m_bBackground = false;
  bool m_bHyvpLeftover = false, m_bNginxLeftover = false;
  wxString m_strExtDir;
  HyaCore::CDom* m_pDom = nullptr;
  std::atomic<HyaCore::CLuaInterpreter*> m_pLua{nullptr};  // made on the service thread, seen by controls
  std::int64_t m_startTime = 0;
  wxLocale m_locale;  // the user's language for the toolkit's own texts
  wxString m_strUnitTest;
  wxString m_strZipPath;
  std::atomic<std::int64_t> m_hHardenEvent{-1}, m_hStopEvent{-1};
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

// Traces through the core library's tracing by module.
#define HYA_TRACE(module, ...)                                                                  \
  do {                                                                                          \
    if (HyaCore::LogTraceIsEnabled(module))                                                     \
      HyaCore::LogTrace(module, __FILE__, __LINE__, __func__, wxString::Format(__VA_ARGS__)); \
  } while (0)
