// The system changes a Windows program hears of as WM_TIMECHANGE and through
// the IP helper's address-change notification: a timerfd cancelled when the
// clock is set, and an rtnetlink socket subscribed to IPv4 address changes.
// Failures are given as Windows codes.
#pragma once

#include <cstdint>

namespace hya::platform {

// A timerfd on CLOCK_REALTIME armed far in the future with
// TFD_TIMER_CANCEL_ON_SET: it becomes readable when the clock is set.
class ClockWatch {
 public:
  ClockWatch() = default;
  ~ClockWatch();
  ClockWatch(const ClockWatch&) = delete;
  ClockWatch& operator=(const ClockWatch&) = delete;

  // 0, or the Windows code of the failure.
  std::uint32_t Open();
  int fd() const { return m_fd; }
  // Reads the timerfd without waiting: true when the clock was set since the
  // last call (the read failed with ECANCELED). Re-arms it whenever it fired.
  bool TakeChange();

 private:
  int Arm();
  int m_fd = -1;
};

// An rtnetlink socket subscribed to IPv4 address changes (RTMGRP_IPV4_IFADDR).
class AddressWatch {
 public:
  enum class Result { kNothing, kChanged, kError };
  AddressWatch() = default;
  ~AddressWatch() { Close(); }
  AddressWatch(const AddressWatch&) = delete;
  AddressWatch& operator=(const AddressWatch&) = delete;

  // 0, or the Windows code of the failure.
  std::uint32_t Open();
  // Takes an open descriptor (a test's socket) in place of the netlink socket.
  void Adopt(int fd);
  void Close();
  bool IsOpen() const { return m_fd >= 0; }
  // Drains what is queued, without waiting: kChanged when an address was
  // added or removed (or changes were lost, ENOBUFS), kError with the Windows
  // code in err when the read failed.
  Result Read(std::uint32_t& err);

 private:
  int m_fd = -1;
};

}  // namespace hya::platform
