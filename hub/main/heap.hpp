// Returning the heap's free memory to the system. A burst of traffic (a flood
// queued for a slow client) leaves the allocator holding pages that the process
// no longer uses; the allocator gives back only the top of its heap by itself.
#pragma once

#include <cstddef>

#include "async/context.hpp"
#include "async/runtime.hpp"

namespace hya::main {

// Free heap bytes beyond which they are returned.
inline constexpr std::size_t kHeapSlack = 1 << 20;

// The heap's free bytes, as the allocator counts them.
std::size_t FreeHeap();

// How many periods apart the looks at an unchanged heap grow to.
inline constexpr int kHeapIdleBackOff = 32;

// Until ctx ends, looks at the heap a period apart: when more than kHeapSlack
// of it is free, the free pages go back to the system. Each look that finds
// no more than kHeapSlack / 16 freed since the last one doubles the wait, up to
// kHeapIdleBackOff periods (an idle program wakes rarely for this); one that
// finds more brings it back to one period.
Task<> ReturnFreeHeap(Context ctx, Clock::duration period);

// Freed memory stays in the heap for reuse: ReturnFreeHeap gives back the free
// blocks below each heap's top, and a thread heap's free top goes back only
// once more than kHeapSlack of it is free (ReturnFreeHeap does not reach it), so
// up to that much stays with each thread heap. By default a pool thread's heap
// gave back its free top after each large message, so that every next one
// faulted its pages in again (a core's worth of work for 100 kB messages).
// Blocks up to 1 MB come from the heap, not from a mapping of their own. Call
// before other threads start: the allocator's settings are not for changing
// under them.
void KeepFreedHeapForReuse();

}  // namespace hya::main
