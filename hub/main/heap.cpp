#include "main/heap.hpp"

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
  for (;;) {
    auto r = co_await Select(Done(ctx), After(period));
    if (r.index() == 0) co_return;
    if (FreeHeap() > kHeapSlack) (void)malloc_trim(0);  // whether pages went back does not matter
  }
}

}  // namespace hya::main
