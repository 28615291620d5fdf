/*
 * Runs a program as a child process with its standard streams on pipes and reads its output with
 * bounded waits. The constructor spawns the child and keeps only the parent ends of the pipes.
 * Fill polls one output pipe and appends what it reads to that stream's buffer, which ReadLine and
 * ReadAll then consume. Wait reaps the child once and caches its status, so the destructor kills
 * and reaps only a child whose status was never collected.
 */
#include "testing/child.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace hya::testing {

namespace {

using Clock = std::chrono::steady_clock;


// Milliseconds left until end, clamped to 0 so poll returns at once after the deadline instead of
// getting a negative value, which would mean waiting forever.
int Remaining(Clock::time_point end) {
  auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::string BinDir() {
  const char* dir = std::getenv("HYA_BIN_DIR");
  return dir ? dir : ".";
}

Child::Child(std::vector<std::string> argv, std::vector<std::string> env) {
  signal(SIGPIPE, SIG_IGN);  // a child that ended makes writes fail, not the test
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the other children of the test from inheriting these pipes; dup2 onto 0, 1 and
  // 2 still gives the child its own copies.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (auto& e : env) envs.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawn does not search PATH, so argv[0] must be a path.
  int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes the child's ends so that the output pipes reach end of stream once the child
  // exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  fds_[1] = out[0];
  fds_[2] = err[0];
  if (rc != 0) throw std::runtime_error("posix_spawn " + argv[0]);
}

Child::~Child() {
  // status_ is set only after a successful waitpid, so a child already reaped is neither killed
  // nor waited on again.
  if (!status_) {
    kill(pid_, SIGKILL);
    Wait(milliseconds(5000));
  }
  for (int fd : {in_, fds_[1], fds_[2]})
    if (fd >= 0) close(fd);
}

bool Child::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(in_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Child::CloseStdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// Reads what is there into the buffer; false on time-out or end of stream.
bool Child::Fill(int index, milliseconds timeout) {
  if (fds_[index] < 0) return false;
  pollfd p{fds_[index], POLLIN, 0};
  int rc = poll(&p, 1, static_cast<int>(timeout.count()));
  if (rc <= 0) return false;
  char chunk[65536];
  ssize_t n = read(fds_[index], chunk, sizeof chunk);
  // At end of stream the fd is closed and set to -1, so later calls return false without polling.
  if (n <= 0) {
    close(fds_[index]);
    fds_[index] = -1;
    return false;
  }
  bufs_[index].append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> Child::ReadLine(Out which, milliseconds timeout) {
  auto end = Clock::now() + timeout;
  auto& buf = bufs_[which];
  for (;;) {
    auto nl = buf.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    if (!Fill(which, milliseconds(Remaining(end)))) return std::nullopt;
  }
}

std::string Child::ReadAll(Out which, milliseconds timeout) {
  auto end = Clock::now() + timeout;
  while (Fill(which, milliseconds(Remaining(end)))) {
  }
  return std::exchange(bufs_[which], {});
}

std::optional<int> Child::Wait(milliseconds timeout) {
  if (status_) return status_;
  // The pidfd becomes readable when the child exits, so the waitpid below does not block.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (fd < 0) return std::nullopt;
  pollfd p{fd, POLLIN, 0};
  int ready = poll(&p, 1, static_cast<int>(timeout.count()));
  close(fd);
  if (ready <= 0) return std::nullopt;
  int st = 0;
  if (waitpid(pid_, &st, 0) != pid_) return std::nullopt;
  // A child killed by SIGKILL (9) gives 128 + 9 = 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

void Child::Signal(int signo) { kill(pid_, signo); }

}  // namespace hya::testing
