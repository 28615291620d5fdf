#include "main/heap.hpp"

#include <algorithm>
#include <malloc.h>

#include "async/queue.hpp"

namespace hya::main {

std::size_t FreeHeap() { return mallinfo2().fordblks; }

void KeepFreedHeapForReuse() {
  // A thread's heap still gives back a free top above kHeapSlack at once: the
  // periodic return only reaches the free blocks below its top.
  (void)mallopt(M_TRIM_THRESHOLD, kHeapSlack);
  (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

Task<> ReturnFreeHeap(Context ctx, Clock::duration period) {
  auto wait = period;
  std::size_t seen = FreeHeap();
  for (;;) {
    auto r = co_await Select(Done(ctx), After(wait));
    if (r.index() == 0) co_return;
    std::size_t free = FreeHeap();
    if (free > kHeapSlack) {
      (void)malloc_trim(0);  // whether pages went back does not matter
      free = FreeHeap();
    }
    // An idle program's heap hardly changes (the look itself allocates a little).
    const bool freed = free > seen + kHeapSlack / 16;
    wait = freed ? period : std::min(wait * 2, period * kHeapIdleBackOff);
    seen = free;
  }
}

}  // namespace hya::main
