/*
 * Handles processes on Linux through pidfds. ReadPidFile parses a decimal id. CProcessRef opens a
 * pidfd for that id, so CommandLine, WaitForEnd and Kill act on that one process even if its id is
 * later reused; the descriptor can be moved but not copied. GetCommandLineW and KillProcess wrap a
 * short-lived reference. SplitWindowsArguments splits argument text by Windows quoting rules, so
 * Execute can pass a program and its arguments to RunCommand with a 30-second limit.
 */
#include "core/process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <chrono>
#include <climits>
#include <fstream>
#include <sstream>

#include "platform/run_command.hpp"

namespace HyaCore {

namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int fd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

bool ReadAll(const std::string& path, std::string& out, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.clear();
  char buf[4096];
  // Reads 4 KiB at a time until end of file or until more than limit bytes are held, so out may
  // exceed limit by up to one block; callers check the size.
  while (in && out.size() <= limit) {
    in.read(buf, sizeof buf);
    out.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  // End of file sets failbit, not badbit, so a complete read returns true.
  return !in.bad();
}

}  // namespace

unsigned long ReadPidFile(const wxString& path) {
  std::string text;
  // Files over 64 bytes give 0, as does any read failure.
  if (!ReadAll(path.utf8_string(), text, 64) || text.size() > 64) return 0;
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  // Surrounding whitespace is trimmed, so "  4321\n" gives 4321; an empty or blank file gives 0.
  if (b == e) return 0;
  unsigned long v = 0;
  for (std::size_t i = b; i < e; ++i) {
    // Any other character, a sign included, gives 0, so 0 always means no id.
    if (text[i] < '0' || text[i] > '9') return 0;
    v = v * 10 + static_cast<unsigned long>(text[i] - '0');
    // Checked after each digit, so v never overflows.
    if (v > INT_MAX) return 0;  // no process has such an id
  }
  return v;
}

CProcessRef::CProcessRef(unsigned long pid) : m_pid(pid) {
  // Ids of 0 or above INT_MAX open no pidfd; PidfdOpen gives -1 when the syscall fails.
  if (pid > 0 && pid <= INT_MAX) m_fd = PidfdOpen(static_cast<pid_t>(pid));
}
CProcessRef::~CProcessRef() {
  if (m_fd >= 0) close(m_fd);
}
// The source's descriptor becomes -1, so only one object closes it.
CProcessRef::CProcessRef(CProcessRef&& o) noexcept : m_fd(o.m_fd), m_pid(o.m_pid) { o.m_fd = -1; }
CProcessRef& CProcessRef::operator=(CProcessRef&& o) noexcept {
  if (this != &o) {
    if (m_fd >= 0) close(m_fd);
    m_fd = o.m_fd;
    m_pid = o.m_pid;
    o.m_fd = -1;
  }
  return *this;
}

wxString CProcessRef::CommandLine() const {
  if (m_fd < 0) return wxString();
  const std::string proc = "/proc/" + std::to_string(m_pid);
  char exe[4096];
  // The result is the exe link's target followed by the arguments after argv[0], joined by single
  // spaces. Example: exe "/usr/bin/sleep" with cmdline "sleep" and "10", each ended by NUL, gives
  // "/usr/bin/sleep 10".
  ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
  if (n <= 0) return wxString();
  std::string line(exe, static_cast<std::size_t>(n));
  std::string args;
  // Reads about 1 MiB of arguments at most.
  if (!ReadAll(proc + "/cmdline", args, 1 << 20)) return wxString();
  std::size_t first = args.find('\0');
  if (first != std::string::npos) {
    std::size_t at = first + 1;
    while (at < args.size()) {
      std::size_t end = args.find('\0', at);
      if (end == std::string::npos) end = args.size();
      line += ' ';
      line.append(args, at, end - at);
      at = end + 1;
    }
  }
  // Still alive now: what was read belongs to the process held, not to a
  // later one with the same id.
  if (WaitForEnd(0)) return wxString();
  return wxString::FromUTF8(line);
}

bool CProcessRef::WaitForEnd(int timeout_ms) const {
  // Having no pidfd counts as ended.
  if (m_fd < 0) return true;
  // A zero or negative timeout gives a single poll that does not wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pollfd p{m_fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int r = poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    // A pidfd becomes readable when its process ends.
    if (r > 0) return true;
    if (r == 0) return false;
    // EINTR retries with the time left; other poll errors give false.
    if (errno != EINTR) return false;
  }
}

bool CProcessRef::Kill(int timeout_ms) const {
  if (m_fd < 0) return false;
  // ESRCH means the process is already gone, so the wait still runs and returns at once.
  if (PidfdSignal(m_fd, SIGKILL) != 0 && errno != ESRCH) return false;
  return WaitForEnd(timeout_ms);
}

wxString GetCommandLineW(unsigned long pid) { return CProcessRef(pid).CommandLine(); }

bool KillProcess(unsigned long pid, int timeout_ms) {
  CProcessRef process(pid);
  // A negative timeout means 5000 ms.
  return process.IsValid() && process.Kill(timeout_ms < 0 ? 5000 : timeout_ms);
}

// 2n backslashes before a quote give n backslashes and toggle quoting; 2n+1 backslashes give n and
// a literal quote. Backslashes before anything else stay as written, and "" inside quotes is a
// literal quote. Example: a\\"b c" gives one argument, a\b c, and "" gives an empty argument.
std::vector<std::string> SplitWindowsArguments(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0, n = text.size();
  for (;;) {
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      char c = text[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t slashes = 0;
        while (i < n && text[i] == '\\') ++slashes, ++i;
        if (i < n && text[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && text[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

bool Execute(const wxString& program, const wxString& arguments, wxString& output, long& exit_code, wxString& errors) {
  output.clear();
  errors.clear();
  exit_code = -1;
  std::vector<std::string> argv{program.utf8_string()};
  for (auto& a : SplitWindowsArguments(arguments.utf8_string())) argv.push_back(std::move(a));
  // argv[0] is the program itself, never passed through the splitter, so spaces in its path are
  // kept.
  auto r = hya::platform::RunCommand(argv, std::chrono::seconds(30), hya::platform::ErrorOutput::Read);
  if (!r) {
    errors = wxString::FromUTF8(hya::platform::WindowsText(r.error()));
    return false;
  }
  output = wxString::FromUTF8(r->out);
  errors = wxString::FromUTF8(r->err);
  // A timed-out command keeps its output and exit code, with the note appended to errors.
  if (r->timed_out) errors += "killed after 30 s";
  exit_code = r->exit_code;
  // Only exit code 0 counts as success; a command that could not be run leaves exit_code at -1.
  return exit_code == 0;
}

}  // namespace HyaCore
