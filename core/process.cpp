#include "core/process.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>

extern char** environ;

namespace HyaCore {

namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int fd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

bool ReadAll(const std::string& path, std::string& out, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.clear();
  char buf[4096];
  while (in && out.size() <= limit) {
    in.read(buf, sizeof buf);
    out.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  return !in.bad();
}

}  // namespace

unsigned long ReadPidFile(const wxString& path) {
  std::string text;
  if (!ReadAll(path.utf8_string(), text, 64) || text.size() > 64) return 0;
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  if (b == e) return 0;
  unsigned long v = 0;
  for (std::size_t i = b; i < e; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    v = v * 10 + static_cast<unsigned long>(text[i] - '0');
    if (v > INT_MAX) return 0;  // no process has such an id
  }
  return v;
}

CProcessRef::CProcessRef(unsigned long pid) : m_pid(pid) {
  if (pid > 0 && pid <= INT_MAX) m_fd = PidfdOpen(static_cast<pid_t>(pid));
}
CProcessRef::~CProcessRef() {
  if (m_fd >= 0) close(m_fd);
}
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
  ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
  if (n <= 0) return wxString();
  std::string line(exe, static_cast<std::size_t>(n));
  std::string args;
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
  if (m_fd < 0) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pollfd p{m_fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int r = poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool CProcessRef::Kill(int timeout_ms) const {
  if (m_fd < 0) return false;
  if (PidfdSignal(m_fd, SIGKILL) != 0 && errno != ESRCH) return false;
  return WaitForEnd(timeout_ms);
}

wxString GetCommandLineW(unsigned long pid) { return CProcessRef(pid).CommandLine(); }

bool KillProcess(unsigned long pid, int timeout_ms) {
  CProcessRef process(pid);
  return process.IsValid() && process.Kill(timeout_ms < 0 ? 5000 : timeout_ms);
}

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
  const std::string path = program.utf8_string();
  std::vector<std::string> args = SplitWindowsArguments(arguments.utf8_string());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    errors = wxString::FromUTF8(std::strerror(rc));
    return false;
  }
  std::string texts[2];
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool killed = false;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int r = poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) break;
    for (int k = 0; k < 2 && r > 0; ++k) {
      if (fds[k].fd < 0 || !fds[k].revents) continue;
      char buf[4096];
      ssize_t got = read(fds[k].fd, buf, sizeof buf);
      if (got > 0) texts[k].append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR) {
        close(fds[k].fd);
        fds[k].fd = -1;
      }
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) close(p.fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  output = wxString::FromUTF8(texts[0]);
  errors = wxString::FromUTF8(texts[1]);
  if (killed) errors += "killed after 30 s";
  if (!WIFEXITED(status)) return false;
  exit_code = WEXITSTATUS(status);
  return exit_code == 0;
}

}  // namespace HyaCore
