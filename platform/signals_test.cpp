#include "platform/signals.hpp"

#include <csignal>
#include <functional>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/run_command.hpp"

namespace hya::platform {
namespace {

using namespace std::chrono_literals;

// Runs body in a child process (the mask is the child's to change) and
// returns its wait status; body's value is the child's exit status.
int InChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

// A process made by fork(), as a Lua application makes its children, holds
// nothing: its SIGTERM ends it, while the parent still holds its own.
TEST(Signals, AForkedChildHoldsNothing) {
  int status = InChild([] {
    HoldSignals({SIGTERM, SIGUSR1});
    int grandchild = InChild([] {
      sigset_t now;
      pthread_sigmask(SIG_BLOCK, nullptr, &now);
      if (sigismember(&now, SIGTERM) || sigismember(&now, SIGUSR1)) return 20;
      raise(SIGTERM);
      return 21;
    });
    if (!WIFSIGNALED(grandchild) || WTERMSIG(grandchild) != SIGTERM) return 30 + WEXITSTATUS(grandchild) % 10;
    sigset_t mine;
    pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    return sigismember(&mine, SIGTERM) && sigismember(&mine, SIGUSR1) ? 0 : 40;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Signals, HeldSignalsWaitForTheDescriptorWithTheirValues) {
  int status = InChild([] {
    const int rt = SIGRTMIN + 1;
    HoldSignals({SIGUSR1, rt});
    auto fd = SignalFd::Open({SIGUSR1, rt});
    if (!fd) return 10;
    if (Readable(fd->fd(), 0) || fd->Take()) return 11;
    // A thread started after the hold inherits it: the process-wide signals still reach the descriptor.
    std::thread([rt] {
      kill(getpid(), SIGUSR1);
      sigqueue(getpid(), rt, sigval{.sival_int = 42});
    }).join();
    if (!Readable(fd->fd(), 5000)) return 12;
    auto first = fd->Take(), second = fd->Take();
    if (!first || first->signo != SIGUSR1 || first->queued) return 13;
    if (!second || second->signo != rt || !second->queued || second->value != 42) return 14;
    return fd->Take() ? 15 : 0;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Signals, TheLastReleaseGivesTheDefaultActionBackAndDeliversWhatWaited) {
  int status = InChild([] {
    HoldSignals({SIGTERM});
    HoldSignals({SIGTERM});
    kill(getpid(), SIGTERM);
    ReleaseSignals({SIGTERM});  // still held once: it waits
    ReleaseSignals({SIGTERM});
    return 0;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(Signals, EndAsSignalEndsAsTheSignalWouldWhileItIsHeld) {
  for (int signo : {SIGINT, SIGTERM}) {
    int status = InChild([signo]() -> int {
      HoldSignals({SIGINT, SIGTERM});
      EndAsSignal(signo);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signo);
  }
}

TEST(RunCommand, AProgramItStartsHoldsNoSignalAndIsReapedWithItsOutputs) {
  int status = InChild([] {
    HoldSignals({SIGTERM, SIGINT});
    auto r = RunCommand({"sh", "-c", "grep SigBlk /proc/self/status; echo err >&2; exit 3"}, 5s, ErrorOutput::Read);
    if (!r) return 10;
    if (r->out != "SigBlk:\t0000000000000000\n" || r->err != "err\n") return 11;
    if (r->exit_code != 3 || r->timed_out) return 12;
    return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD ? 0 : 13;  // reaped already
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RunCommand, TheBoundHoldsForAProgramThatClosedItsOutputs) {
  auto start = std::chrono::steady_clock::now();
  auto r = RunCommand({"sh", "-c", "exec >/dev/null 2>&1; sleep 30"}, 200ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  auto missing = RunCommand({"no-such-program-here"}, 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kErrorFileNotFound);
}

}  // namespace
}  // namespace hya::platform
