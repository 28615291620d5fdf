/*
 * Runs a test's program with its three standard streams on pipes, splits what it writes into
 * timestamped lines and bounds every wait. WaitForLine and Finish both drive Pump, the only
 * reader, which appends complete lines to lines_ and keeps an unfinished tail in partial_ until a
 * newline or end of file. Finish closes standard input, drains both outputs, kills at the deadline
 * and reaps; the destructor kills and reaps a child that Finish did not. CurrentEnvironment and
 * AddSanitizerPreload build the environment the constructor takes.
 */
#include "platform/testing/child_process.hpp"

#include <fstream>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace hya::platform::testing {

namespace {

// Milliseconds left, never negative, so the value serves as a poll timeout; 0 means the deadline
// passed.
int Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

std::string Join(const std::vector<Line>& lines) {
  std::string text;
  // Each line gets its newline back, so the text ends with one even when the output's last line
  // had none.
  for (const auto& l : lines) text += l.text + "\n";
  return text;
}

}  // namespace

void AddSanitizerPreload(std::map<std::string, std::string>& env) {
  // A mapped file's path starts at the line's first '/'; the first whose file name starts with
  // libasan.so or libtsan.so sets both variables, and with neither mapped env is left as it was.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    std::string name = path.substr(path.rfind('/') + 1);
    if (name.starts_with("libasan.so") || name.starts_with("libtsan.so")) {
      env["LD_PRELOAD"] = path;
      env["ASAN_OPTIONS"] = "detect_leaks=0";
      return;
    }
  }
}

std::map<std::string, std::string> CurrentEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Only the first '=' splits: "A=b=c" gives key A and value "b=c"; an entry without '=' is
    // skipped.
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  // The strings are not changed; the pointers stay valid because argv outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // PATH of the child's environment finds the program, as a shell would.
  std::string program = argv.at(0);
  if (program.find('/') == std::string::npos && env.count("PATH")) {
    std::string path = env.at("PATH");
    // An empty PATH entry stands for the current directory, as in a shell. Example: PATH
    // "/bin::/usr/bin" tries /bin/prog, ./prog, then /usr/bin/prog, stopping at the first
    // executable; if none is, posix_spawn gets the bare name, taken relative to the working
    // directory.
    for (std::size_t start = 0; start <= path.size();) {
      auto colon = path.find(':', start);
      std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
      if (access(candidate.c_str(), X_OK) == 0) {
        program = candidate;
        break;
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  // No attributes: the child inherits this process's signal mask and dispositions, unlike Spawn.
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  // Index 0 is standard output and 1 standard error, the same indices partial_ and lines_ use.
  fds_[0] = out[0];
  fds_[1] = err[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
}

ChildProcess::~ChildProcess() {
  // A child Finish already reaped is not signalled, as its pid may by then belong to another
  // process.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, fds_[0], fds_[1]})
    if (fd >= 0) close(fd);
}

void ChildProcess::Write(std::string_view text) {
  if (in_ >= 0) (void)!write(in_, text.data(), text.size());
}

bool ChildProcess::Pump(std::chrono::milliseconds timeout) {
  if (fds_[0] < 0 && fds_[1] < 0) return false;
  pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
  int n = poll(p, 2, static_cast<int>(timeout.count()));
  // A timeout or poll error still returns true; callers check their own deadline.
  if (n <= 0) return true;
  auto now = Clock::now();
  for (int i = 0; i < 2; ++i) {
    // POLLHUP and POLLERR also lead to a read, which then returns 0 or fails and ends that output.
    if (fds_[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[8192];
    ssize_t got = read(fds_[i], buf, sizeof buf);
    // At end of file or error an unterminated tail still becomes a line, stamped with this poll's
    // time.
    if (got <= 0) {
      close(fds_[i]);
      fds_[i] = -1;
      if (!partial_[i].empty()) lines_[i].push_back({now, std::move(partial_[i])});
      partial_[i].clear();
      continue;
    }
    partial_[i].append(buf, static_cast<std::size_t>(got));
    // Example: partial "ab\ncd" yields the line "ab" and keeps "cd" for the next read.
    for (auto nl = partial_[i].find('\n'); nl != std::string::npos; nl = partial_[i].find('\n')) {
      lines_[i].push_back({now, partial_[i].substr(0, nl)});
      partial_[i].erase(0, nl + 1);
    }
  }
  return true;
}

int ChildProcess::WaitForLine(bool out, std::string_view part, std::chrono::milliseconds timeout, std::size_t from) {
  auto deadline = Clock::now() + timeout;
  const auto& lines = lines_[out ? 0 : 1];
  std::size_t seen = from;
  for (;;) {
    // seen carries over between rounds, so each line is tested once.
    for (; seen < lines.size(); ++seen)
      if (lines[seen].text.find(part) != std::string::npos) return static_cast<int>(seen);
    if (Remaining(deadline) == 0) return -1;
    // Returns early only when both outputs ended and every line was tested; otherwise it loops
    // until the deadline.
    if (!Pump(std::chrono::milliseconds(Remaining(deadline))) && seen >= lines.size()) return -1;
  }
}

int ChildProcess::Finish(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  // Closing standard input lets a program that reads to the end of its input finish.
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
  auto deadline = Clock::now() + timeout;
  while (fds_[0] >= 0 || fds_[1] >= 0) {
    if (Remaining(deadline) == 0) {
      timed_out_ = true;
      kill(pid_, SIGKILL);
      break;
    }
    Pump(std::chrono::milliseconds(Remaining(deadline)));
  }
  // The outputs may outlive the process (a grandchild holding them): the wait is bounded too.
  int status = 0;
  // WNOHANG polled every 2 ms instead of a blocking waitpid, so the deadline bounds the exit too;
  // after the kill the loop goes on until the reap.
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) break;
    if (Remaining(deadline) == 0 && !timed_out_) {
      timed_out_ = true;
      kill(pid_, SIGKILL);
    }
    usleep(2000);
  }
  reaped_ = true;
  // -1 for any signal, the kill included; term_signal_ keeps which one.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  term_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return status_;
}

std::string ChildProcess::OutText() const { return Join(lines_[0]); }
std::string ChildProcess::ErrText() const { return Join(lines_[1]); }

}  // namespace hya::platform::testing
