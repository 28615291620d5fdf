/*
 * Implements the core process helpers on Linux: owner-only permissions for files and folders, a
 * crash handler, and small clock and string helpers. The crash handler writes a text report from a
 * fatal signal and then lets the signal end the process. InitCrashHandler fills fixed global
 * buffers and warms up backtrace, so the handler works on data prepared beforehand instead of
 * allocating. InstallAltStack gives each thread that calls it a separate signal stack, so that a
 * stack overflow on that thread can still be reported.
 */
#include "core/system.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace HyaCore {

namespace {

bool SecureOne(const std::string& path) {
  // O_NOFOLLOW makes the open fail on a symbolic link, so nothing is secured through a link.
  // O_NONBLOCK keeps the open of a FIFO from blocking.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  // Ownership is changed only when it differs. Giving a file to another owner needs privilege, so
  // without it the path is reported as not secured.
  if (ok && st.st_uid != geteuid()) ok = fchown(fd, geteuid(), getegid()) == 0;
  if (ok) {
    // The owner's bits stay, read and write are added, plus execute for folders, and group and
    // others are cleared. For example, file 0644 becomes 0600 and folder 0775 becomes 0700.
    mode_t mode = (st.st_mode & 0700) | (S_ISDIR(st.st_mode) ? 0700 : 0600);
    ok = fchmod(fd, mode) == 0;
  }
  close(fd);
  return ok;
}

// --- crash handler: everything the handler touches is made ready beforehand.

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS};
// Filled by InitCrashHandler before the handler is installed, so the handler needs no allocation
// to name its output.
char g_dump_path[4096];
char g_app_name[256];
bool g_crash_installed = false;

void WriteText(int fd, const char* s) { (void)!write(fd, s, std::strlen(s)); }

// Fills the buffer from its end backwards, and the do-while prints 0 as "0". For example, 255 in
// base 16 gives "ff".
void WriteNumber(int fd, unsigned long long v, int base) {
  char buf[32];
  int i = sizeof buf;
  do {
    buf[--i] = "0123456789abcdef"[v % static_cast<unsigned>(base)];
    v /= static_cast<unsigned>(base);
  } while (v && i > 0);
  (void)!write(fd, buf + i, sizeof buf - static_cast<std::size_t>(i));
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGSYS: return "SIGSYS";
  }
  return "?";
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  // O_TRUNC replaces any earlier report at the same path.
  int fd = open(g_dump_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    WriteText(fd, g_app_name);
    WriteText(fd, " crashed: signal ");
    WriteNumber(fd, static_cast<unsigned long long>(sig), 10);
    WriteText(fd, " (");
    WriteText(fd, SignalName(sig));
    WriteText(fd, "), pid ");
    WriteNumber(fd, static_cast<unsigned long long>(getpid()), 10);
    WriteText(fd, "\naddress 0x");
    // With no siginfo the address is reported as 0.
    WriteNumber(fd, reinterpret_cast<unsigned long long>(info ? info->si_addr : nullptr), 16);
    WriteText(fd, "\nbacktrace:\n");
    void* frames[64];
    int n = backtrace(frames, 64);
    // Writes the frames straight to the descriptor, with no buffer to allocate.
    backtrace_symbols_fd(frames, n, fd);
    WriteText(fd, "maps:\n");
    int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
      char buf[4096];
      ssize_t got;
      while ((got = read(maps, buf, sizeof buf)) > 0) (void)!write(fd, buf, static_cast<std::size_t>(got));
      close(maps);
    }
    close(fd);
  }
  // Default action, then the signal again: a fault recurs when we return, a
  // sent signal is raised once more (it stays blocked until we return).
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  // An si_code of zero or below marks a signal sent by a process, such as kill, raise or abort. A
  // positive code marks a fault, which recurs on return.
  if (!info || info->si_code <= 0) raise(sig);
}

}  // namespace

void InstallAltStack() {
  stack_t current{};
  // A thread that already has an alternate stack keeps it.
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  // thread_local ties each stack's lifetime to its thread. The stack must outlive its use as the
  // signal stack.
  static thread_local std::unique_ptr<char[]> stack;
  constexpr std::size_t kSize = 64 * 1024;
  stack = std::make_unique<char[]>(kSize);
  stack_t ss{};
  ss.ss_sp = stack.get();
  ss.ss_size = kSize;
  sigaltstack(&ss, nullptr);
}

bool SecureFileOrDirectory(const wxString& path, bool recursive) {
  std::string p = path.utf8_string();
  if (!SecureOne(p)) return false;
  if (!recursive) return true;
  std::error_code ec;
  bool ok = true;
  // An iterator error ends the walk and makes the result false. Symbolic links are skipped, not
  // followed.
  for (auto it = std::filesystem::recursive_directory_iterator(p, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    if (!it->is_symlink()) ok = SecureOne(it->path().string()) && ok;
  return ok && !ec;
}

bool IsSecuredFileOrDirectory(const wxString& path) {
  struct stat st;
  if (lstat(path.utf8_string().c_str(), &st) != 0) return false;
  // lstat judges a link itself; the 077 mask covers every group and others bit.
  return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool InitCrashHandler(const wxString& dump_file, const wxString& app_name, bool full_dump) {
  // A dump path too long for the buffer fails the set-up. A shortened app name is accepted.
  if (!strcpy_safe(g_dump_path, sizeof g_dump_path, dump_file.utf8_string().c_str())) return false;
  strcpy_safe(g_app_name, sizeof g_app_name, app_name.utf8_string().c_str());
  void* warm[1];
  backtrace(warm, 1);  // loads the unwinder now, not inside the handler
  InstallAltStack();
  if (full_dump) {
    rlimit limit;
    if (getrlimit(RLIMIT_CORE, &limit) == 0) {
      // Only the soft limit changes, raised to the hard limit, which an unprivileged process may
      // do.
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_CORE, &limit);
    }
  }
  struct sigaction sa{};
  sa.sa_sigaction = OnFatalSignal;
  // SA_ONSTACK runs the handler on the alternate stack. Without SA_NODEFER the signal stays
  // blocked while the handler runs.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
  g_crash_installed = true;
  return true;
}

void RemoveCrashHandler() {
  if (!g_crash_installed) return;
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig : kFatalSignals) sigaction(sig, &dfl, nullptr);
  g_crash_installed = false;
}

bool CSqliteDatabase::InitializeSQLite(CDom*) { return sqlite3_initialize() == SQLITE_OK; }
void CSqliteDatabase::ShutdownSQLite() { sqlite3_shutdown(); }

void OpenSSLThreadSetup() {}
void OpenSSLThreadShutdown() {}
void LuaPatchForWin::LuaPatch(lua_State*) {}

std::int64_t TimeNowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint32_t SystemTickCount() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Taken from the monotonic clock, so clock changes do not move it. The count wraps every 2^32
  // ms, about 49.7 days.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

bool strcpy_safe(char* dst, std::size_t n, const char* src) {
  if (!dst || n == 0) return false;
  if (!src) src = "";
  std::size_t len = std::strlen(src);
  // For n = 4 and "abcdef", 3 bytes are copied, giving "abc", and the result is false.
  std::size_t copy = len < n ? len : n - 1;
  std::memcpy(dst, src, copy);
  dst[copy] = '\0';
  return copy == len;
}

}  // namespace HyaCore
