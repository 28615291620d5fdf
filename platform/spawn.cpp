/*
 * Starts a program with posix_spawn, its standard input, output and error each on a new pipe whose
 * other end goes back to the caller, and later reaps it with its exit state and CPU times. Spawn
 * gives the child an empty signal mask and default actions for every signal, so signals held in
 * this process do not reach it. Each successful Spawn needs one Wait to reap the child, and
 * ExitState::String turns the result into text. Every failure comes back as a SystemError.
 */
#include "platform/spawn.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/system_error.hpp"

extern char** environ;

namespace hya::platform {

namespace {

// Pointers into the strings of v, ended by nullptr as argv and envp require; v must outlive them
// and must not grow meanwhile.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

Result<Spawned> Spawn(const std::string& path, const std::vector<std::string>& args, const std::string& dir,
                      const std::vector<std::string>& env) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps every pipe end out of the child except the dup2 copies made on 0, 1 and 2
  // below, which do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(SystemError("pipe", errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]), ::close(in[1]);
    return std::unexpected(SystemError("pipe", e));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return std::unexpected(SystemError("pipe", e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // An empty dir keeps our working directory.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An empty mask and default actions for all signals: what HoldSignals blocked here is neither
  // blocked nor ignored in the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  // A copy, since pointers needs non-const strings; an empty env falls back to environ below.
  std::vector<std::string> envv = env;
  auto argp = pointers(argv);
  auto envp = pointers(envv);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argp.data(), env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]), ::close(out[1]), ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    // posix_spawn returns its error number rather than setting errno.
    return std::unexpected(SystemError("fork/exec " + path, rc));
  }
  return Spawned{pid, in[1], out[0], err[0]};
}

std::string ExitState::String() const {
  // Example: code 3 and signal 0 give "exit status 3"; a SIGTERM end gives "signal: " and
  // strsignal's text with its first letter lowered.
  if (signal == 0) return "exit status " + std::to_string(code);
  std::string name = ::strsignal(signal);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

Result<ExitState> Wait(pid_t pid) {
  int status = 0;
  struct rusage ru {};
  for (;;) {
    // wait4 also fills the child's resource usage, the source of the user and system times; EINTR
    // retries, any other failure ends as an error.
    pid_t r = ::wait4(pid, &status, 0, &ru);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(SystemError("wait", errno));
  }
  // Example: tv_sec 1 and tv_usec 500000 become 1.5 s.
  auto dur = [](const timeval& tv) { return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec); };
  ExitState s;
  // code keeps -1 when a signal ended the child.
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  s.user = dur(ru.ru_utime);
  s.system = dur(ru.ru_stime);
  return s;
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  // readlink writes no terminating nul, so the string is built from the returned length n.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return std::unexpected(SystemError("readlink /proc/self/exe", errno));
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace hya::platform
