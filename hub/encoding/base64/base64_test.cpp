/*
 * Checks both encoders and the decoder against the RFC vectors, including bytes whose text differs
 * between alphabets, and the rejection of malformed text.
 */
#include "encoding/base64/base64.hpp"

#include <gtest/gtest.h>

namespace hya::base64 {
namespace {

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  struct Case {
    const char *in, *std, *url;
  } cases[] = {
      {"", "", ""},          {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StdEncode(c.in), c.std);
    EXPECT_EQ(RawUrlEncode(c.in), c.url);
    EXPECT_EQ(StdDecode(c.std), c.in);
  }
}

TEST(Base64, RejectsMalformedText) {
  // Covers a bad length, a character outside the alphabet, three pads, and padding before the end.
  for (const char* bad : {"Zg=", "Zm9v!A==", "Z===", "Zg==Zg=="}) EXPECT_EQ(StdDecode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace hya::base64
