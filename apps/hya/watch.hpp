// What the hidden frame watches: clock changes (a timerfd cancelled when the
// clock is set) and IPv4 address changes (an rtnetlink socket), and the rule
// that spaces out the clock-change signal. Plain system calls only, so that
// the tests can use them without the programs.
#pragma once

#include <cstdint>

namespace hya::watch {

// Clock changes closer than kMinGapMs to the last one let through, or to the
// start, are dropped. The tick is a 32-bit millisecond counter that wraps:
// the gap is taken modulo 2^32.
class ClockChangeGate {
 public:
  static constexpr std::uint32_t kMinGapMs = 2000;
  explicit ClockChangeGate(std::uint32_t start_tick) : m_last(start_tick) {}
  // True (and now is the new reference) when now is far enough from the last.
  bool Accept(std::uint32_t now);
  std::uint32_t last() const { return m_last; }

 private:
  std::uint32_t m_last;
};

// A timerfd on CLOCK_REALTIME armed far in the future with
// TFD_TIMER_CANCEL_ON_SET: it becomes readable when the clock is set.
class ClockWatch {
 public:
  ClockWatch() = default;
  ~ClockWatch();
  ClockWatch(const ClockWatch&) = delete;
  ClockWatch& operator=(const ClockWatch&) = delete;

  // 0, or the errno value of the failure.
  int Open();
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

  // 0, or the errno value of the failure.
  int Open();
  // Takes an open descriptor (a test's socket) in place of the netlink socket.
  void Adopt(int fd);
  void Close();
  bool IsOpen() const { return m_fd >= 0; }
  // Drains what is queued, without waiting: kChanged when an address was
  // added or removed (or changes were lost, ENOBUFS), kError with errno in
  // err when the read failed.
  Result Read(int& err);

 private:
  int m_fd = -1;
};

}  // namespace hya::watch
