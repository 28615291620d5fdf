#include "platform/session_spawn.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <optional>

#include "platform/session_environment.hpp"

extern char** environ;

namespace hya::platform {

namespace {

// What the children tell the caller through a pipe: each message is written
// whole (it is far below PIPE_BUF), by the middle child or the program's.
struct ChildMessage {
  enum Kind : int { kProgramPid, kFailure } kind;
  int value;  // the program's pid, or the errno of the step that failed
};

// Everything the program's process needs, made before forking.
struct LaunchPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* home;
  uid_t uid;
  gid_t gid;
  const gid_t* groups;
  std::size_t group_count;
  int null_fd;    // /dev/null, above the standard streams
  int report_fd;  // the pipe's writing end
  int max_fd;     // the highest descriptor to mark close-on-exec when close_range cannot
};

std::optional<AccountFields> AccountOf(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (rc != 0 || found == nullptr) return std::nullopt;
  return AccountFields{entry.pw_name, entry.pw_dir, entry.pw_shell};
}

std::vector<std::string> OurEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return entries;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

[[noreturn]] void ReportFailure(int report_fd, int err) {
  ChildMessage message{ChildMessage::kFailure, err};
  (void)!::write(report_fd, &message, sizeof message);
  ::_exit(127);
}

// The program's process: async-signal-safe calls only. The identity is taken
// with the system calls themselves, as this process has one thread and the
// C library's set*id would signal threads that exist only in the parent.
[[noreturn]] void BecomeProgram(const LaunchPlan& plan) {
  if (::setsid() < 0) ReportFailure(plan.report_fd, errno);
  if (::syscall(SYS_setgroups, plan.group_count, plan.groups) != 0) ReportFailure(plan.report_fd, errno);
  if (::syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0) ReportFailure(plan.report_fd, errno);
  if (::syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0) ReportFailure(plan.report_fd, errno);
  if (::chdir(plan.home) != 0 && ::chdir("/") != 0) ReportFailure(plan.report_fd, errno);
  for (int fd = 0; fd <= 2; ++fd)
    if (::dup2(plan.null_fd, fd) < 0) ReportFailure(plan.report_fd, errno);

  // Raw calls: the C library keeps its two internal real-time signals out of
  // reach, and a service started with them blocked or ignored would hand that on.
  std::uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
  } default_action{SIG_DFL, 0, nullptr, 0};
  for (int signal = 1; signal < NSIG; ++signal)
    if (signal != SIGKILL && signal != SIGSTOP)
      ::syscall(SYS_rt_sigaction, signal, &default_action, nullptr, sizeof(std::uint64_t));

  // Every descriptor but the standard streams ends at exec (the report pipe with them).
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = 3; fd <= plan.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);

  ::execve(plan.program, plan.argv, plan.envp);
  ReportFailure(plan.report_fd, errno);
}

// The middle child: starts the program's process, tells its pid and ends, so
// that the program is adopted by the system rather than left to us.
[[noreturn]] void StartThroughMiddleChild(const LaunchPlan& plan) {
  pid_t pid = ::_Fork();
  if (pid < 0) ReportFailure(plan.report_fd, errno);
  if (pid == 0) BecomeProgram(plan);
  ChildMessage message{ChildMessage::kProgramPid, pid};
  (void)!::write(plan.report_fd, &message, sizeof message);
  ::_exit(0);
}

int HighestDescriptor() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 65536)
    return 65535;
  return static_cast<int>(limit.rlim_cur) - 1;
}

}  // namespace

WinResult<pid_t> StartProcessAsSessionUser(const DesktopSession& session, const std::string& program) {
  if (!program.starts_with('/')) return std::unexpected(kErrorInvalidParameter);

  auto account = AccountOf(session.uid);
  std::string home = account ? account->home : "/";
  std::vector<std::string> argv_texts{program};
  auto env_texts = ComposeSessionEnvironment(OurEnvironment(), account, session.environment);
  auto argv = Pointers(argv_texts);
  auto envp = Pointers(env_texts);

  int opened = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (opened < 0) return std::unexpected(WindowsCode(errno));
  // Above the standard streams, so that dup2 onto them always clears close-on-exec.
  int null_fd = ::fcntl(opened, F_DUPFD_CLOEXEC, 3);
  int dup_errno = errno;
  ::close(opened);
  if (null_fd < 0) return std::unexpected(WindowsCode(dup_errno));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(null_fd);
    return std::unexpected(WindowsCode(err));
  }

  const LaunchPlan plan{.program = program.c_str(),
                        .argv = argv.data(),
                        .envp = envp.data(),
                        .home = home.c_str(),
                        .uid = session.uid,
                        .gid = session.gid,
                        .groups = session.groups.data(),
                        .group_count = session.groups.size(),
                        .null_fd = null_fd,
                        .report_fd = report[1],
                        .max_fd = HighestDescriptor()};
  pid_t middle = ::_Fork();
  if (middle == 0) StartThroughMiddleChild(plan);
  int fork_errno = errno;
  ::close(report[1]);
  ::close(null_fd);
  if (middle < 0) {
    ::close(report[0]);
    return std::unexpected(WindowsCode(fork_errno));
  }
  // The middle child ends at once. ECHILD (SIGCHLD ignored, or another
  // thread reaped it) leaves nothing to reap.
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }

  // Until both children's ends close: the program's at its exec, or with a failure before it.
  std::optional<pid_t> started;
  std::optional<int> failure;
  for (;;) {
    ChildMessage message;
    ssize_t n = ::read(report[0], &message, sizeof message);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof message)) break;
    if (message.kind == ChildMessage::kProgramPid) started = message.value;
    if (message.kind == ChildMessage::kFailure) failure = message.value;
  }
  ::close(report[0]);
  if (failure) return std::unexpected(WindowsCode(*failure));
  if (!started) return std::unexpected(kErrorGenFailure);
  return *started;
}

}  // namespace hya::platform
