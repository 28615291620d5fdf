/*
 * Builds a throwaway installation of the built programs, runs them as child processes with bounded
 * waits, and gives tests things to wait on: a datagram socket that collects status reports, a
 * private X server, and a poll of a file's text. Install's constructor copies hya, hya_console and
 * the core library from the build's bin folder and writes a scripted systemctl, and Env then
 * points a child at that tree. Child and RunProgram turn the platform's test child process into an
 * Outcome. Remaining turns one deadline into the shrinking poll timeouts that WaitFor and the Xvfb
 * start-up share.
 */
#include "apps/hya/test/harness.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace hya::hosttest {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0, so a passed deadline makes poll return at once; a negative timeout would make poll
// wait forever.
int Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// An empty variable counts as unset, so the compiled-in fallback is used.
fs::path BuildDir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  return v && *v ? fs::path(v) : fs::path(fallback);
}

}  // namespace

Install::Install() {
  root = scratch_.path;
  bin = root / "Quillon" / "Agent" / "bin";
  reg = root / "registry";
  etc = root / "etc";
  work = root / "work";
  fs::create_directories(bin / "lib");
  fs::create_directories(reg);
  fs::create_directories(etc / "hya");
  // HYA_BIN_DIR overrides the build folder; the library is taken from the lib folder beside it and
  // placed under bin/lib.
  fs::path build_bin = BuildDir("HYA_BIN_DIR", HYA_BUILD_BIN);
  for (const char* program : {"hya", "hya_console"})
    fs::copy_file(build_bin / program, bin / program, fs::copy_options::overwrite_existing);
  fs::copy_file(build_bin.parent_path() / "lib" / "libhya_core.so", bin / "lib" / "libhya_core.so",
                fs::copy_options::overwrite_existing);
  // The scripted systemctl prints "running" only for is-system-running and exits 0 on every call.
  Write(root / "tools" / "systemctl", "#!/bin/sh\n[ \"$1\" = is-system-running ] && echo running\nexit 0\n");
  // owner_all replaces the mode with rwx for the owner only, which is enough for the children to
  // run it.
  fs::permissions(root / "tools" / "systemctl", fs::perms::owner_all);
}

void Install::Write(const fs::path& path, const std::string& text) const { scratch_.Write(path, text); }

std::string Install::Read(const fs::path& path) const {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, std::string> Install::Env() const {
  std::map<std::string, std::string> env = platform::testing::CurrentEnvironment();
  // These two are set for systemd services; removing them keeps a child from acting as if it ran
  // under one.
  env.erase("INVOCATION_ID");
  env.erase("NOTIFY_SOCKET");
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  // Removed so that only a test that passes its own value chooses the provider folder.
  env.erase("OPENSSL_MODULES");
  env["HYA_REGISTRY_DIR"] = reg.string();
  env["HYA_ETC_DIR"] = etc.string();
  // Prepended, so the scripted systemctl shadows any real one.
  env["PATH"] = (root / "tools").string() + ":" + env["PATH"];
  // Sanitizer builds: the host's own crash handler takes the fatal signals,
  // and the system libraries' leaks are not ours.
  env["ASAN_OPTIONS"] = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
  env["LSAN_OPTIONS"] = "suppressions=" HYA_SOURCE_DIR "/platform/testing/lsan.supp";
  return env;
}

// process_.Finish waits (and kills on timeout) first, so the signal, timeout flag and stream texts
// read after it are final.
Outcome Child::Finish(std::chrono::milliseconds timeout) {
  Outcome o;
  o.code = process_.Finish(timeout);
  o.signal = process_.term_signal();
  o.timed_out = process_.timed_out();
  o.out = process_.OutText();
  o.err = process_.ErrText();
  return o;
}

Outcome RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            std::chrono::milliseconds timeout) {
  Child child(argv, env);
  return child.Finish(timeout);
}

NotifySocket::NotifySocket(const fs::path& path) : path_(path) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most sizeof sun_path - 1 bytes are copied, so the zeroed address keeps its terminator; a
  // longer path is cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot bind " + path.string());
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) close(fd_);
  // Unlinking the socket file lets a later NotifySocket bind the same path.
  unlink(path_.c_str());
}

// Returns one datagram per call; a datagram over 2048 bytes is cut to its first 2048. A timeout, a
// poll error or an empty or failed recv all give nullopt.
std::optional<std::string> NotifySocket::Next(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buf[2048];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// Every report read is kept in seen, matching or not. One deadline covers all reads: with a 10 s
// timeout and a first report after 3 s, the next poll gets about 7000 ms.
bool NotifySocket::WaitFor(const std::string& part, std::vector<std::string>& seen, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto r = Next(std::chrono::milliseconds(Remaining(deadline)));
    if (!r) return false;
    seen.push_back(*r);
    if (r->find(part) != std::string::npos) return true;
  }
}

// The pipe's write end becomes fd 3 in the server, and -displayfd 3 makes it write its display
// number and a newline there. dup2 leaves fd 3 without close-on-exec, while both original ends are
// closed in the server.
Xvfb::Xvfb() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24", nullptr};
  int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's write end lets read see end of file if the server exits without writing.
  close(p[1]);
  if (rc != 0) {
    pid_ = -1;
    close(p[0]);
    return;
  }
  std::string text;
  // Reads in 32-byte pieces for up to 15 s until a newline arrives.
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (text.find('\n') == std::string::npos) {
    pollfd pf{p[0], POLLIN, 0};
    if (poll(&pf, 1, Remaining(deadline)) <= 0) break;
    char buf[32];
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(p[0]);
  // For example "5\n" gives ":5". Without a newline display_ stays empty, and a server still
  // running is ended by the destructor.
  if (text.find('\n') != std::string::npos) display_ = ":" + text.substr(0, text.find('\n'));
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    // SIGTERM, then a blocking waitpid, so the server is reaped before the object goes.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

// Rereads the whole file every 20 ms; a missing file reads as empty. It checks at least once, even
// with a zero timeout.
bool WaitForText(const fs::path& file, const std::string& part, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().find(part) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace hya::hosttest
