// Blocking reads and writes on descriptors; reads that another thread can end.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

#include "async/error.hpp"

namespace hya::platform {

// Raises the soft limit of open descriptors to the hard one: a server holds one per client.
Error RaiseOpenFileLimit();

// Writes all of data, going on after interruptions; the first failure is returned.
Error WriteAll(int fd, std::string_view data);

// A one-way switch that ends blocking reads made through Read: once Signal is
// called, every such read, running or later, fails with ErrCanceled.
class Interrupt {
 public:
  Interrupt();
  ~Interrupt();
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  void Signal();
  bool Signalled() const { return signalled_.load(std::memory_order_acquire); }

 private:
  friend Result<std::size_t> Read(int fd, char* buf, std::size_t size, const Interrupt* stop);
  int fd_;  // an eventfd, readable once signalled
  std::atomic<bool> signalled_{false};
};

// Reads what is there, up to size bytes (0 at the end of input), waiting for it
// as long as stop (when given) is not signalled.
Result<std::size_t> Read(int fd, char* buf, std::size_t size, const Interrupt* stop = nullptr);

}  // namespace hya::platform
