/*
 * Checks Getppid against getppid for the test process and a spawned child, and that pids no
 * process can have give -1.
 */
#include "hmd/hmd.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/child.hpp"

namespace hya::hmd {
namespace {

TEST(Getppid, FindsTheParentOfARealProcess) {
  EXPECT_EQ(Getppid(getpid()), getppid());
  testing::Child child({"/bin/sleep", "5"});
  EXPECT_EQ(Getppid(child.Pid()), getpid());
}

TEST(Getppid, MissingProcessGivesMinusOne) {
  EXPECT_EQ(Getppid(0), -1);
  EXPECT_EQ(Getppid(-5), -1);
  EXPECT_EQ(Getppid(0x3fffffff), -1);  // above any pid_max
}

}  // namespace
}  // namespace hya::hmd
