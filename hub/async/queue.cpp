#include "async/queue.hpp"

#include <cstdint>

namespace hya::detail {

std::size_t RandomStart(std::size_t n) {
  // xorshift: cheap, per thread, good enough to spread the first pick.
  thread_local std::uint64_t x = 0x9e3779b97f4a7c15ull ^ reinterpret_cast<std::uintptr_t>(&x);
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return static_cast<std::size_t>(x % n);
}

}  // namespace hya::detail
