/*
 * Implements the two watchers. ClockWatch keeps a CLOCK_REALTIME timerfd armed ten years ahead
 * with cancel-on-set, so a read failing with ECANCELED reports that the clock was set.
 * AddressWatch drains a nonblocking rtnetlink socket and folds every address message into one yes
 * or no answer. Each watcher holds one descriptor, -1 when closed, and errno failures are turned
 * into Windows codes through WindowsCode.
 */
#include "platform/change_watch.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "platform/windows_code.hpp"

namespace hya::platform {

ClockWatch::~ClockWatch() {
  if (m_fd >= 0) close(m_fd);
}

std::uint32_t ClockWatch::Open() {
  // Calling Open a second time keeps the first timerfd and reports success.
  if (m_fd >= 0) return 0;
  m_fd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (m_fd < 0) return WindowsCode(errno);
  // A timerfd that cannot be armed would never report a setting, so it is closed and m_fd goes
  // back to -1, which lets a later Open try again.
  int err = Arm();
  if (err) {
    close(m_fd);
    m_fd = -1;
  }
  return err ? WindowsCode(err) : kErrorSuccess;
}

int ClockWatch::Arm() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The expiry is absolute, so it is computed from the current wall time: 10*365*24*3600 =
  // 315,360,000 seconds ahead.
  itimerspec expiry{};
  expiry.it_value.tv_sec = now.tv_sec + 10LL * 365 * 24 * 3600;  // far away: it is the cancel that matters
  return timerfd_settime(m_fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &expiry, nullptr) == 0 ? 0 : errno;
}

bool ClockWatch::TakeChange() {
  if (m_fd < 0) return false;
  std::uint64_t expirations = 0;
  // EAGAIN means nothing happened; it falls through to false without re-arming.
  ssize_t n = read(m_fd, &expirations, sizeof expirations);
  // After a setting cancels the timer, it is armed again so that the next setting is also seen,
  // and a call right after this one returns false.
  if (n < 0 && errno == ECANCELED) {
    Arm();
    return true;
  }
  if (n == static_cast<ssize_t>(sizeof expirations)) Arm();  // reached the far time: set it again
  return false;
}

std::uint32_t AddressWatch::Open() {
  // Any earlier socket, including an adopted one, is closed first, so Open can be called again.
  Close();
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return WindowsCode(errno);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_IPV4_IFADDR;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    close(fd);
    return WindowsCode(err);
  }
  m_fd = fd;
  return 0;
}

// The adopted descriptor becomes owned here: Close, Open or the destructor closes it.
void AddressWatch::Adopt(int fd) {
  Close();
  m_fd = fd;
}

void AddressWatch::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

AddressWatch::Result AddressWatch::Read(std::uint32_t& err) {
  bool changed = false;
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    // MSG_DONTWAIT keeps this from blocking even on an adopted descriptor that was opened
    // blocking.
    ssize_t n = recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == ENOBUFS) {  // the queue overflowed: changes were lost
        changed = true;
        continue;
      }
      err = WindowsCode(errno);
      return Result::kError;
    }
    // A zero-byte receive ends the draining.
    if (n == 0) break;
    // NLMSG_OK and NLMSG_NEXT walk the headers within the n bytes received and stop at a truncated
    // one; link, route and any other message types are ignored.
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left))
      if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) changed = true;
  }
  return changed ? Result::kChanged : Result::kNothing;
}

}  // namespace hya::platform
