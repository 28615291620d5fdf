// The core library's process helpers: the owner-only guard of files and
// folders, the crash handler, the set-up of SQLite and OpenSSL, and clocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include <wx/string.h>

struct lua_State;

namespace HyaCore {

class CDom;

// The process's settings tree: the first root made by CDom::New (null when none lives).
CDom* RootDom();

// Makes a file or folder ours alone: owned by our user (when we may change
// that), no access for group and others. True on success.
bool SecureFileOrDirectory(const wxString& path, bool recursive);
// True when the path is owned by our user and gives group and others nothing.
bool IsSecuredFileOrDirectory(const wxString& path);

// Catches fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS) on
// an alternate stack, writes a text report (signal, address, back trace,
// memory map) to dump_file and lets the signal end the process as it would
// have. A full dump also lifts the core-file limit to its hard limit.
bool InitCrashHandler(const wxString& dump_file, const wxString& app_name, bool full_dump);
// Gives the fatal signals back their default actions (the "exception filter" removed).
void RemoveCrashHandler();
// Gives the calling thread an alternate signal stack (kept until the thread
// ends), so that the crash handler can still report a stack overflow on it.
// InitCrashHandler does it for its caller, CRunnable for its threads; any
// other thread that runs our code calls it first.
void InstallAltStack();

class CSqliteDatabase {
 public:
  static bool InitializeSQLite(CDom* dom);
  static void ShutdownSQLite();
};

// OpenSSL 3 keeps its own locks: these are kept for the callers and do nothing.
void OpenSSLThreadSetup();
void OpenSSLThreadShutdown();

class LuaPatchForWin {
 public:
  // Nothing to patch outside Windows.
  static void LuaPatch(lua_State* L);
};

// Milliseconds since 1970.
std::int64_t TimeNowMillis();
// A 32-bit millisecond counter that wraps, like GetTickCount.
std::uint32_t SystemTickCount();
// Copies src into dst of size n, always ending it; false when src was cut.
bool strcpy_safe(char* dst, std::size_t n, const char* src);

}  // namespace HyaCore
