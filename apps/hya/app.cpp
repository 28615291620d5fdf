// Start-up of the agent host: construction, the command line, the settings
// written into the tree, the configuration file, the work folder, exit.
#include "apps/hya/app.hpp"

#include <cxxabi.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <string_view>
#include <typeinfo>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <wx/config.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/stdpaths.h>
#include <wx/timer.h>
#include <wx/tokenzr.h>

#include "platform/log_sink.hpp"
#include "platform/registry.hpp"
#include "platform/service.hpp"
#include "platform/signals.hpp"

// Defines the application object's creation without a main; the main at the end of the file calls
// wxEntry itself.
wxIMPLEMENT_APP_NO_MAIN(CAgentApp);

namespace {

constexpr const char* kVersion = "0.1370.220b4c3";
// The agent's trace list when the configuration has no Trace key (see ReadConfiguration).
constexpr const char* kDefaultAgentTrace = "Appl,Cmd,Srvc,hya.Heartbeat,hya.ListenThread,hya.PluginUtils";

std::string Utf8(const wxString& s) { return s.utf8_string(); }

// Once per process: the TLS library and its random generator.
void StartupInit() {
  // Later calls return at once, so the TLS set-up runs only on the first.
  static bool done = false;
  if (done) return;
  done = true;
  // NO_LOAD_CONFIG keeps OpenSSL from reading its configuration file.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                          OPENSSL_INIT_NO_LOAD_CONFIG,
                      nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
  // Paired with OpenSSLThreadShutdown in the destructor.
  HyaCore::OpenSSLThreadSetup();
  // Polls for entropy until the generator reports itself seeded, giving up quietly after 100
  // polls.
  for (int i = 0; i < 100 && RAND_status() != 1; ++i) RAND_poll();
}

// The platform layer's lines (dropped controls, skipped registry lines) go to the disk log.
void RouteLayerLog() {
  hya::platform::SetLogSink([](hya::platform::LogLevel level, std::string_view text) {
    // Any level other than Error, Warning or Info is written as Debug.
    const char* name = level == hya::platform::LogLevel::Error     ? "Error"
                       : level == hya::platform::LogLevel::Warning ? "Warning"
                       : level == hya::platform::LogLevel::Info    ? "Info"
                                                                   : "Debug";
    HyaCore::DiskLogWrite(name, text);
  });
}

wxString BinFolder() {
  char buf[4096];
  // readlink adds no terminator, so only the n bytes it returns are used. An empty result makes
  // OnInit fall back to argv[0].
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    wxLogDebug("GetModuleFileName: %s", wxSysErrorMsgStr());
    return wxString();
  }
  return wxFileName(wxString::FromUTF8(std::string(buf, static_cast<std::size_t>(n)))).GetPath();
}

}  // namespace

std::vector<std::string>& CAgentApp::ProgramArgs() {
  // Filled by main before wxEntry runs, and kept for the life of the process.
  static std::vector<std::string> args;
  return args;
}

CAgentApp::CAgentApp() {
  // Time zone data is loaded before the first time reading below.
  tzset();
  m_startTime = HyaCore::TimeNowMillis();
  {
    wxLogNull quiet;  // a language without a catalogue is no error
    (void)m_locale.Init(wxLANGUAGE_DEFAULT);
    // Numbers keep the C form: Lua, the settings and the logs write them as text.
    std::setlocale(LC_NUMERIC, "C");
  }
  wxLog::SetVerbose(true);
  wxLog::SetLogLevel(wxLOG_Info);
  wxLog::SetTimestamp("%Y-%m-%d %H:%M:%S");
  StartupInit();
  // The DOM exists before anything, including OnInit and the log sink, can write settings into it.
  m_pDom = HyaCore::CDom::New(nullptr, nullptr, nullptr, false);
  RouteLayerLog();
}

CAgentApp::~CAgentApp() {
  // Lua goes first, swapped to null so no reader sees a deleted pointer. The sink is cleared
  // before the DOM is deleted, and the SSL and SQLite shutdowns come last.
  delete m_pLua.exchange(nullptr);
  hya::platform::SetLogSink(nullptr);
  delete m_pDom;
  m_pDom = nullptr;
#if HYA_GUI
  delete m_pHiddenParent;
#endif
  HyaCore::OpenSSLThreadShutdown();
  HyaCore::CSqliteDatabase::ShutdownSQLite();
}

wxAppTraits* CAgentApp::CreateTraits() { return new CAgentAppTraits; }

bool CAgentApp::OnInit() {
  m_strBinDir = BinFolder();
  if (m_strBinDir.empty() && argc > 0) {
    wxFileName exe(argv[0]);
    exe.MakeAbsolute();
    m_strBinDir = exe.GetPath();
  }
  // Per-user paths include both the vendor and the application name.
  wxStandardPaths::Get().UseAppInfo(wxStandardPaths::AppInfo_VendorName | wxStandardPaths::AppInfo_AppName);
  wxString qn = m_strBinDir;
  wxFileName bin = wxFileName::DirName(m_strBinDir);
  // The path-tree root is the bin folder's parent when that parent's path contains the same string
  // as the vendor name set below, and the bin folder itself otherwise; for /opt/X/bin the parent
  // is /opt/X.
  if (bin.GetDirCount() > 1) {
    bin.RemoveLastDir();
    wxString parent = bin.GetPath();
    if (parent.Contains("Quillon")) qn = parent;
  }
  m_pDom->SetWx("app.path.bin", m_strBinDir);
  m_pDom->SetWx("app.path.lib", m_strBinDir + "/lib");
  m_pDom->SetWx("app.path.qn", qn);
  m_pDom->Set("app.version", kVersion);
  SetVendorName(_("Quillon"));

  if (!CAgentAppBase::OnInit()) return false;

  // The crash dump goes to <diag plugin work folder>/<app name>.mdmp. Get leaves full false when
  // app.fulldump was never set.
  wxString dump = m_pDom->GetPluginWorkdirWx("diag") + "/" + GetAppName() + ".mdmp";
  bool full = false;
  m_pDom->Get("app.fulldump", full);
  HyaCore::InitCrashHandler(dump, GetAppName(), full);
  return true;
}

void CAgentApp::OnInitCmdLine(wxCmdLineParser& parser) {
  // The base class's options come first, then this application's own.
  CAgentAppBase::OnInitCmdLine(parser);
  AddOptions(parser);
}

// Shared with PrintUsageIfAsked, so that -h lists the same options that parsing accepts.
void CAgentApp::AddOptions(wxCmdLineParser& parser) {
  const wxCmdLineParamType kOpt = wxCMD_LINE_VAL_STRING;
  parser.AddOption("a", "appname",
                   "the name of this application (default is based on the name of the executable file).", kOpt);
  parser.AddSwitch("b", "background", "run as a Windows service or Unix daemon process.");
  parser.AddOption("c", "lua_cpath", "add the supplied value at the front of the search path for Lua C libraries.",
                   kOpt);
  parser.AddOption("d", "domain_var", "sets domain variable; name=value format.", kOpt, wxCMD_LINE_PARAM_MULTIPLE);
  parser.AddOption("e", "extdir", "extension folder. All *.hye files from this folder are added to the Lua search path.",
                   kOpt);
  parser.AddSwitch("i", "install_plugins", "install all *.hyp files found in the same folder as the executable.");
  parser.AddOption("l", "lua_path", "add the supplied value at the front of the search path for Lua libraries.", kOpt);
  parser.AddOption("p", "plugins", "comma delimited list of plugins to enable.", kOpt);
  parser.AddOption("t", "trace", "enable tracing for the specified set of module names, separated by commas.", kOpt);
  parser.AddOption("w", "workdir",
                   "working directory where this instance's data files are stored. Registry value names are also "
                   "permitted.",
                   kOpt);
  parser.AddOption("u", "unittest", "runs the Lua script (possibly wildcarded) under LuaUnit.", kOpt);
  parser.AddSwitch("U", "test", "run in unit-test mode: the Lua application finds app.mode.unittest set.");
  parser.AddOption("z", "zippath", "list of ZIP archives of Lua code (possibly wildcarded), separated by semi-colons.",
                   kOpt);
  parser.AddParam("-- script-param [script-param ...]", wxCMD_LINE_VAL_STRING,
                  wxCMD_LINE_PARAM_OPTIONAL | wxCMD_LINE_PARAM_MULTIPLE);
}

bool CAgentApp::PrintUsageIfAsked(int argc, char** argv) {
  bool asked = false;
  // The scan stops at "--", so "hya -- -h" passes -h to the script instead of asking for help.
  for (int i = 1; i < argc && !asked && std::string_view(argv[i]) != "--"; ++i)
    asked = std::string_view(argv[i]) == "-h" || std::string_view(argv[i]) == "--help";
  if (!asked) return false;
  // This parser is separate and built before any application object exists. It adds the toolkit's
  // help and verbose switches by hand so the text matches the full parser's.
  wxCmdLineParser parser(argc, argv);
  // The toolkit's own options, as its application class adds them.
  parser.AddSwitch("h", "help", "show this help message", wxCMD_LINE_OPTION_HELP);
  parser.AddSwitch("", "verbose", "generate verbose log messages");
  AddOptions(parser);
  std::string usage = Utf8(parser.GetUsageString());
  std::fwrite(usage.data(), 1, usage.size(), stdout);
  std::fflush(stdout);
  return true;
}

// Every ';' element is paired with every ',' plugin, with '@' replaced by the plugin. For
// "a/@;b/@" and "x,y" the result is "a/x;a/y;b/x;b/y". An element without '@' is repeated once per
// plugin; the '\0' escape turns escaping off.
wxString CAgentApp::ExpandPluginPaths(const wxString& list, const wxString& plugins) {
  if (plugins.empty()) return list;
  wxArrayString out;
  for (const auto& element : wxSplit(list, ';', '\0'))
    for (const auto& plugin : wxSplit(plugins, ',', '\0')) {
      wxString e = element;
      e.Replace("@", plugin);
      out.Add(e);
    }
  return wxJoin(out, ';', '\0');
}

wxString CAgentApp::WorkFolder(const wxCmdLineParser& parser, const wxString& bin) {
  wxString w;
  // Without -w the folder is <bin>/work, made absolute.
  if (!parser.Found("w", &w)) {
    wxFileName dir = wxFileName::DirName(bin + "/work");
    dir.MakeAbsolute();
    return dir.GetPath();
  }
  if (w.StartsWith("HK")) {
    // Registry key path and value name (the last component).
    // Names are separated by '\\' or '/', in any mix: the value is after the last one.
    const size_t at = w.find_last_of("\\/");
    // For "HKLM/Software/App/Work" the key is "HKLM/Software/App" and the value name is "Work".
    // With no separator the key is empty and the whole text is the value name.
    const wxString key = at == wxString::npos ? wxString() : w.Left(at);
    const wxString value = at == wxString::npos ? w : w.Mid(at + 1);
    auto opened = hya::platform::registry::Key::Open(Utf8(key));
    // If the key does not open or the value cannot be read, the bin folder is used. Only a missing
    // value is warned about.
    wxString found = bin;
    if (opened) {
      if (auto text = opened->GetString(Utf8(value))) found = wxString::FromUTF8(*text);
      else if (text.error() == hya::platform::kErrorFileNotFound)
        wxLogWarning("Registry value '%s' doesn't exist. Using '%s' for workdir", w, bin);
    }
    w = found;
  }
  // Environment variables are expanded after the registry lookup, so a registry value may contain
  // them too.
  w = wxExpandEnvVars(w);
  wxFileName dir = wxFileName::DirName(w);
  dir.MakeAbsolute();
  return dir.GetPath();
}

bool CAgentApp::OnCmdLineParsed(wxCmdLineParser& parser) {
  // The names come first: ReadConfiguration uses the application name and agent mode that
  // ReadNames sets.
  ReadNames(parser);
  ReadSwitches(parser);
  ReadSearchPaths(parser);
  // What goes wrong with the work folder and the INI files is said on standard
  // error too, not only in the disk log: a user who gave a bad folder or file
  // should not have to look for that log.
  auto alsoToStderr = std::make_unique<wxLogChain>(new wxLogStderr);
  const wxString work = MakeWorkFolder(parser);
  const wxString ini = wxFileName(work, "hy_agent", "ini").GetFullPath();
  // The global file is <EtcFolder>/hya/hy_agent.ini; ReadConfiguration lets the work folder's copy
  // override it.
  const wxString global = wxFileName(EtcFolder() + "/hya", "hy_agent", "ini").GetFullPath();
  m_pDom->SetWx("app.path.ini", ini);
  m_pDom->SetWx("app.path.ini.global", global);
  ReadTraceAndVariables(parser);
  ReadUnitTest(parser);
  ReadConfiguration(ini, global);
  alsoToStderr.reset();
  // SQLite starts only after ReadConfiguration has written the sqlite.config values into the DOM.
  HyaCore::CSqliteDatabase::InitializeSQLite(m_pDom);
  return CAgentAppBase::OnCmdLineParsed(parser);
}

void CAgentApp::ReadNames(const wxCmdLineParser& parser) {
  if (argc > 0) {
    wxFileName exe(argv[0]);
    exe.MakeAbsolute();
    m_pDom->SetWx("app.path.exe", exe.GetFullPath());
  }
  wxString name;
  if (parser.Found("a", &name)) SetAppName(name);
  m_pDom->SetWx("app.name", GetAppName());
  // Agent mode applies only when the final name, after any -a, is exactly hy_agent.
  m_bAgentMode = GetAppName() == "hy_agent";
}

void CAgentApp::ReadSwitches(const wxCmdLineParser& parser) {
  // Background mode is only ever switched on here; without -b the existing values stay.
  if (parser.Found("b")) {
    m_pDom->Set("app.background", true);
    m_bBackground = true;
  }
  m_bInstallPlugins = parser.Found("i");
  // Found leaves m_strExtDir unchanged when -e is absent.
  parser.Found("e", &m_strExtDir);
}

void CAgentApp::ReadSearchPaths(const wxCmdLineParser& parser) {
  wxString plugins, value;
  // Without -p, plugins stays empty and ExpandPluginPaths returns the paths unchanged.
  if (parser.Found("p", &plugins)) m_pDom->SetWx("app.plugins", plugins);
  if (parser.Found("c", &value)) m_pDom->SetWx("app.lua.cpath", ExpandPluginPaths(value, plugins));
  if (parser.Found("l", &value)) m_pDom->SetWx("app.lua.path", ExpandPluginPaths(value, plugins));
  // value may still hold the -l text, so it is cleared first; without -z the ZIP path becomes
  // empty.
  value.clear();
  parser.Found("z", &value);
  m_strZipPath = ExpandPluginPaths(value, plugins);
}

wxString CAgentApp::MakeWorkFolder(const wxCmdLineParser& parser) {
  // 0700, ours alone.
  wxString work = WorkFolder(parser, m_strBinDir);
  if (!wxDirExists(work)) {
    // A failed creation is logged, yet securing is still tried and the path is still stored and
    // returned.
    if (!wxFileName::Mkdir(work, 0700, wxPATH_MKDIR_FULL)) wxLogError("Cannot create the work folder '%s'", work);
    HyaCore::SecureFileOrDirectory(work, false);
  } else if (!HyaCore::IsSecuredFileOrDirectory(work)) {
    HyaCore::SecureFileOrDirectory(work, false);
  }
  m_pDom->SetWx("app.path.work", work);
  return work;
}

void CAgentApp::ReadTraceAndVariables(const wxCmdLineParser& parser) {
  // The trace list without quotes.
  wxString value;
  if (parser.Found("t", &value)) {
    value.Replace("'", "");
    value.Replace("\"", "");
    m_pDom->SetWx("app.trace", value);
  }
  // Domain variables, name=value.
  for (const auto& arg : parser.GetArguments()) {
    if (arg.GetKind() != wxCMD_LINE_OPTION || arg.GetShortName() != "d") continue;
    std::string v = Utf8(arg.GetStrVal());
    auto eq = v.find('=');
    // For "a.b=1", "a.b" is set to "1". "=1" (empty name) and text with no '=' are refused, while
    // "name=" sets an empty value.
    if (eq != std::string::npos && eq > 0) m_pDom->Set(v.substr(0, eq).c_str(), v.substr(eq + 1));
    else
      std::fprintf(stderr, "Ignoring invalid domain variable specification '%s': expected name=value format\n", v.c_str());
  }
}

void CAgentApp::ReadUnitTest(const wxCmdLineParser& parser) {
  wxString value;
  if (parser.Found("u", &value)) {
    // A pattern with * or ? is taken as given; a plain name must be a readable file.
    if (value.find_first_of("*?") != wxString::npos || wxFileName::IsFileReadable(value)) {
      m_strUnitTest = value;
      m_pDom->Set("app.mode.unittest", true);
    } else {
      std::fprintf(stderr, "%s: not found", Utf8(value).c_str());
    }
  }
  // -U turns unit-test mode on even without a script.
  if (parser.Found("U")) m_pDom->Set("app.mode.unittest", true);
}

void CAgentApp::ReadConfiguration(const wxString& ini, const wxString& global) {
  // Local over global.
  auto* config = new wxFileConfig(GetAppName(), GetVendorName(), ini, global,
                                  wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE);
  // Set returns the previous global configuration, which is deleted; wx owns the new one from here
  // on.
  delete wxConfigBase::Set(config);
  // Agent mode reads Trace, with the default list as fallback. Any other name reads "<app
  // name>.Trace" with no default. The value goes to app.trace+.
  wxString trace = m_bAgentMode ? config->Read("Trace", kDefaultAgentTrace) : config->Read(GetAppName() + ".Trace", "");
  m_pDom->SetWx("app.trace+", trace);
  wxString value;
  if (config->Read("FIPSMode", &value)) m_pDom->SetWx("app.fipsmode", value);
  // Any DumpLevel other than 0 asks for a full crash dump; a missing key counts as 0.
  m_pDom->Set("app.fulldump", config->ReadLong("DumpLevel", 0) != 0);
  wxString entry;
  long cookie = 0;
  // Only entries at the top level of the file are listed. Among those, names starting with
  // sqlite.config are copied only when they read as numbers; others are skipped.
  for (bool more = config->GetFirstEntry(entry, cookie); more; more = config->GetNextEntry(entry, cookie)) {
    long number = 0;
    if (entry.StartsWith("sqlite.config") && config->Read(entry, &number))
      m_pDom->Set(Utf8(entry).c_str(), static_cast<std::int64_t>(number));
  }
}

int CAgentApp::OnExit() {
  if (m_bAgentMode) {
    // Measured from the construction time, so it includes start-up.
    wxTimeSpan run = wxTimeSpan::Milliseconds(HyaCore::TimeNowMillis() - m_startTime);
    wxLogVerbose("Run time was %s", run.Format("%Dd %H:%M:%S.%l"));
  }
  return CAgentAppBase::OnExit();
}

void CAgentApp::OnUnhandledException() {
  HYA_TRACE("Appl", "OnUnhandledException()");
  wxString what;
  try {
    // Rethrowing the exception that is in flight is how its type is found; each catch below only
    // builds the text.
    throw;
  } catch (const std::exception& e) {
    int status = 0;
    // The type name is demangled, and freed with free; if demangling fails, the raw name is shown.
    std::unique_ptr<char, void (*)(void*)> type(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
    what = wxString::Format("std::exception of type \"%s\", what() = \"%s\"", type ? type.get() : typeid(e).name(), e.what());
  } catch (const char* s) {
    what = wxString::Format("char * exception '%s'", s);
  } catch (const wchar_t* s) {
    what = wxString::Format("wchar_t * exception '%s'", wxString(s));
  } catch (int v) {
    what = wxString::Format("int exception %d", v);
  } catch (unsigned int v) {
    what = wxString::Format("unsigned int exception %u", v);
  } catch (long v) {
    what = wxString::Format("long exception %ld", v);
  } catch (unsigned long v) {
    what = wxString::Format("unsigned long exception %lu", v);
  } catch (long long v) {
    what = wxString::Format("long long exception %lld", v);
  } catch (unsigned long long v) {
    what = wxString::Format("unsigned long long exception %llu", v);
  } catch (...) {
    what = "<unknown exception>";
  }
  HYA_TRACE("Appl", "OnUnhandledException() - caught unhandled %s, terminating app.", what);
}

int main(int argc, char** argv) {
  // The service environment is taken first, before usage printing or the toolkit can touch it.
  hya::platform::service::CaptureServiceEnvironment();
  // Help is printed without constructing the application, and the process ends with status 0.
  if (CAgentApp::PrintUsageIfAsked(argc, argv)) return 0;
#if HYA_GUI
  hya::platform::HoldSignals(CAgentApp::kSessionSignals);
#endif
  // A copy of every argument is kept before wxEntry, which receives argc and argv from here.
  for (int i = 0; i < argc; ++i) CAgentApp::ProgramArgs().emplace_back(argv[i]);
  // A null handler turns toolkit assertion reports off.
  wxSetAssertHandler(nullptr);
  wxLog::SetLogLevel(wxLOG_Info);
  return wxEntry(argc, argv);
}
