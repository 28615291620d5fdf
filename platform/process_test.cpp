/*
 * Checks that the snapshot lists the test process with its parent and executable name. It also
 * checks that a wait descriptor for a spawned short sleep stays unreadable while the sleep runs
 * and becomes readable once it exits. Ids that name no process must fail with the invalid
 * parameter code.
 */
#include "platform/process.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/system_error.hpp"

namespace hya::platform {
namespace {

TEST(ProcessSnapshot, ListsThisProcessWithItsParentAndName) {
  auto snap = ProcessSnapshot();
  ASSERT_TRUE(snap);
  bool found = false;
  for (const auto& e : *snap) {
    if (e.pid != getpid()) continue;
    found = true;
    EXPECT_EQ(e.ppid, getppid());
    EXPECT_EQ(e.name, "platform_test");
  }
  EXPECT_TRUE(found);
}

TEST(OpenProcessForWait, BecomesReadableWhenTheProcessEnds) {
  pid_t pid;
  char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("0.05"), nullptr};
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, nullptr), 0);
  auto fd = OpenProcessForWait(pid);
  ASSERT_TRUE(fd) << fd.error().Text();
  pollfd p{*fd, POLLIN, 0};
  // A zero timeout polls without waiting, so 0 means the child has not exited yet.
  EXPECT_EQ(poll(&p, 1, 0), 0);  // still running
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  close(*fd);
  // The descriptor only watches the child; waitpid still reaps it.
  waitpid(pid, nullptr, 0);
  // No such process: the invalid parameter error, as opening a missing process id gives.
  for (int missing : {-1, 0x3fffffff}) {
    auto none = OpenProcessForWait(missing);
    ASSERT_FALSE(none) << missing;
    EXPECT_EQ(none.error().Code(), kErrorInvalidParameter) << none.error().Text();
  }
}

}  // namespace
}  // namespace hya::platform
