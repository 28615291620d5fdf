#include "platform/run_command.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"

extern char** environ;

namespace hya::platform {

namespace {

// One output of the program, read until it closes.
struct Output {
  int fd = -1;
  std::string* text = nullptr;
  bool Open() const { return fd >= 0; }
  void Close() {
    close(fd);
    fd = -1;
  }
};

}  // namespace

WinResult<CommandResult> RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                    ErrorOutput errors) {
  if (argv.empty()) return std::unexpected(kErrorInvalidParameter);
  const bool read_errors = errors == ErrorOutput::Read;
  int out[2], err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected(WindowsCode(errno));
  if (read_errors && pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close(out[0]);
    close(out[1]);
    return std::unexpected(WindowsCode(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (read_errors) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A group of its own: the time bound's kill reaches whatever it started too.
  // The signals this process holds are not held there.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  if (read_errors) close(err[1]);
  CommandResult result;
  Output outputs[2] = {{out[0], &result.out}, {err[0], &result.err}};
  if (rc != 0) {
    for (auto& o : outputs)
      if (o.Open()) o.Close();
    return std::unexpected(WindowsCode(rc));
  }
  // Our own child, not yet reaped: its id cannot be another process's.
  UniqueFd ended(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  bool gone = false;
  result.timed_out = ended.get() < 0;  // a child that cannot be watched is not waited for
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  // A program that closed its outputs may still run: the bound holds for its end too.
  while (!result.timed_out && (outputs[0].Open() || outputs[1].Open() || !gone)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fds[3];
    Output* of[3] = {};
    nfds_t n = 0;
    for (auto& o : outputs)
      if (o.Open()) {
        of[n] = &o;
        fds[n++] = {o.fd, POLLIN, 0};
      }
    if (!gone) fds[n++] = {ended.get(), POLLIN, 0};
    int ready = left.count() > 0 ? poll(fds, n, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      result.timed_out = true;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (!fds[k].revents) continue;
      if (!of[k]) {
        gone = true;
        continue;
      }
      ssize_t got = read(fds[k].fd, buf, sizeof buf);
      if (got > 0) of[k]->text->append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR) of[k]->Close();
    }
  }
  for (auto& o : outputs)
    if (o.Open()) o.Close();
  if (result.timed_out) kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace hya::platform
