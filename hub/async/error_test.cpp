/*
 * Checks that a null Error is empty and prints "<nil>", that errors compare by identity, that Wrap
 * chains text and keeps the inner error reachable, and Errno's text.
 */
#include "async/error.hpp"

#include <gtest/gtest.h>

namespace hya {
namespace {

const Error ErrFixed = Error::New("comp: fixed");

TEST(Error, NullMeansNone) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  EXPECT_EQ(fmt::format("{}", none), "<nil>");
}

TEST(Error, FixedErrorsCompareByIdentityNotText) {
  Error same_text = Error::New("comp: fixed");
  EXPECT_EQ(ErrFixed, ErrFixed);
  // Same text, yet each New makes its own Rep, so the two differ.
  EXPECT_NE(ErrFixed, same_text);
  EXPECT_FALSE(same_text.Is(ErrFixed));
}

TEST(Error, WrapAddsContextAndKeepsTheInnerErrorReachable) {
  // Two wraps give "hub: dial: comp: fixed"; Is follows two inner links back to ErrFixed, but
  // ErrFixed has no inner link to reach wrapped.
  Error wrapped = ErrFixed.Wrap("dial").Wrap("hub");
  EXPECT_EQ(wrapped.Text(), "hub: dial: comp: fixed");
  EXPECT_EQ(fmt::format("{}", wrapped), "hub: dial: comp: fixed");
  EXPECT_TRUE(wrapped.Is(ErrFixed));
  EXPECT_NE(wrapped, ErrFixed);
  EXPECT_FALSE(ErrFixed.Is(wrapped));
  EXPECT_FALSE(wrapped.Is(ErrEof));
}

TEST(Error, ErrnoNamesTheCallAndTheReason) {
  EXPECT_EQ(Error::Errno("open x", ENOENT).Text(), "open x: No such file or directory");
}

}  // namespace
}  // namespace hya
