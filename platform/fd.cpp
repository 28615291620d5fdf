/*
 * Descriptor helpers that retry on EINTR and report failures as SystemError. Read can be given an
 * Interrupt, in which case it polls the descriptor together with the Interrupt's eventfd. Signal
 * from another thread then wakes a blocked read and makes it return ErrCanceled.
 */
#include "platform/fd.hpp"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include "async/context.hpp"
#include "platform/system_error.hpp"

namespace hya::platform {

Error RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return SystemError("getrlimit", errno);
  // The soft limit is already at the hard limit, so there is nothing to change.
  if (lim.rlim_cur == lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return SystemError("setrlimit", errno);
  return {};
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", errno);
    }
    // After a short write, the rest stays in data for the next pass.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Interrupt::Interrupt() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Interrupt::~Interrupt() {
  if (fd_ >= 0) ::close(fd_);
}

void Interrupt::Signal() {
  // The flag is stored with release before the eventfd write, so a reader woken by the eventfd
  // sees Signalled as true.
  signalled_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  // The counter only grows and is never read: the descriptor stays readable.
  if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}

Result<std::size_t> Read(int fd, char* buf, std::size_t size, const Interrupt* stop) {
  for (;;) {
    if (stop) {
      if (stop->Signalled()) return std::unexpected(ErrCanceled);
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop->fd_, POLLIN, 0}};
      // Without an eventfd the switch is looked at every tenth of a second.
      const int ready = stop->fd_ >= 0 ? ::poll(fds, 2, -1) : ::poll(fds, 1, 100);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(SystemError("poll", errno));
      }
      if (ready == 0) continue;
      // The flag is checked again after waking, so a stop wins over data that arrived at the same
      // time.
      if (stop->Signalled()) return std::unexpected(ErrCanceled);
      // An invalid descriptor shows up as POLLNVAL and is reported as a read failure with EBADF.
      if (fds[0].revents & POLLNVAL) return std::unexpected(SystemError("read", EBADF));
    }
    // Without a stop this read blocks as the descriptor allows; with a stop, poll has already
    // returned for the descriptor.
    ssize_t n = ::read(fd, buf, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError("read", errno));
    }
    return static_cast<std::size_t>(n);
  }
}

}  // namespace hya::platform
