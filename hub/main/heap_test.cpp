/*
 * Checks that ReturnFreeHeap gives freed heap pages back to the system while it runs, measured as
 * the process's resident anonymous memory. It also checks that the task ends once its group is
 * cancelled.
 */
#include "main/heap.hpp"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/queue.hpp"
#include "async/task_group.hpp"

namespace hya::main {
namespace {

using namespace std::chrono_literals;

// Returns the RssAnon figure in kB from /proc/self/status, or -1 when the line is absent.
long RssAnonKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

TEST(Heap, FreedPagesGoBackToTheSystemWhileTheTaskRuns) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator stands in for the C library's";
#endif
  constexpr std::size_t kBlocks = 40000, kBlock = 1000;  // 40 MB in pieces below the mmap threshold
  std::vector<std::unique_ptr<char[]>> blocks(kBlocks);
  for (auto& b : blocks) {
    b.reset(new char[kBlock]);
    std::fill_n(b.get(), kBlock, 'x');  // resident
  }
  auto last = std::move(blocks.back());  // keeps the heap's top in use: only a trim gives the rest back
  blocks.clear();
  ASSERT_GT(FreeHeap(), kHeapSlack);
  const long before = RssAnonKb();

  TaskGroup group;
  ASSERT_TRUE(group.Spawn("heap return", ReturnFreeHeap(group.Ctx(), 10ms)));
  long after = before;
  // Waits up to 200 × 10 ms for at least 30,000 kB of the 40 MB freed to leave residence.
  for (int i = 0; i < 200 && after > before - 30000; ++i) {
    std::this_thread::sleep_for(10ms);
    after = RssAnonKb();
  }
  EXPECT_LT(after, before - 30000) << "kB resident before: " << before;
  group.Cancel();
  EXPECT_TRUE(group.WaitSync(1s)) << "the task ends with its context";
}

}  // namespace
}  // namespace hya::main
