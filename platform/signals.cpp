#include "platform/signals.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <sys/signalfd.h>
#include <unistd.h>

namespace hya::platform {

namespace {

std::mutex g_holders_mutex;
std::array<int, _NSIG> g_holders{};

sigset_t SetOf(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  return set;
}

// In a child made by fork(): nothing held. Its pending set starts empty, so
// what it unblocks meets no waiting signal; the lock may belong to a thread
// the child does not have, so the table is read and cleared without it.
void ReleaseAllInForkChild() {
  sigset_t set;
  sigemptyset(&set);
  for (std::size_t s = 1; s < g_holders.size(); ++s) {
    if (g_holders[s] > 0) sigaddset(&set, static_cast<int>(s));
    g_holders[s] = 0;
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

void HoldSignals(const std::vector<int>& signals) {
  static std::once_flag atfork;
  std::call_once(atfork, [] { pthread_atfork(nullptr, nullptr, ReleaseAllInForkChild); });
  std::lock_guard lock(g_holders_mutex);
  for (int s : signals) ++g_holders[static_cast<std::size_t>(s)];
  sigset_t set = SetOf(signals);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ReleaseSignals(const std::vector<int>& signals) {
  std::vector<int> free;
  std::lock_guard lock(g_holders_mutex);
  for (int s : signals) {
    int& n = g_holders[static_cast<std::size_t>(s)];
    if (n > 0 && --n == 0) free.push_back(s);
  }
  sigset_t set = SetOf(free);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

std::vector<int> RealTimeSignals() {
  std::vector<int> signals;
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) signals.push_back(s);
  return signals;
}

WinResult<SignalFd> SignalFd::Open(const std::vector<int>& signals) {
  sigset_t set = SetOf(signals);
  int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return std::unexpected(WindowsCode(errno));
  return SignalFd(fd);
}

SignalFd::~SignalFd() {
  if (fd_ >= 0) close(fd_);
}

SignalFd::SignalFd(SignalFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

SignalFd& SignalFd::operator=(SignalFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::optional<SignalInfo> SignalFd::Take() const {
  signalfd_siginfo info;
  for (;;) {
    ssize_t n = read(fd_, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) break;
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
  return SignalInfo{static_cast<int>(info.ssi_signo), info.ssi_code == SI_QUEUE, info.ssi_int};
}

void EndAsSignal(int signo) {
  std::signal(signo, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  raise(signo);  // waits, blocked, for the unblocking below
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  _exit(128 + signo);  // a signal whose default action is not to end
}

}  // namespace hya::platform
