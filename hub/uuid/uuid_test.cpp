/*
 * Checks both text forms against fixed bytes, and checks that New yields distinct, well-formed
 * version-4 UUIDs.
 */
#include "uuid/uuid.hpp"

#include <set>

#include <gtest/gtest.h>

namespace hya::uuid {
namespace {

TEST(Uuid, TextAndBase64Forms) {
  UUID u;
  for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(String(u), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(Base64(u), "AAECAwQFBgcICQoLDA0ODw");
}

TEST(Uuid, NewIsARandomVersion4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = New();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->bytes[6] >> 4, 4);
    EXPECT_EQ(u->bytes[8] >> 6, 2);
    auto text = String(*u);
    EXPECT_EQ(text.size(), 36u);
    // Bytes 0-5 take characters 0-12 including hyphens at 8 and 13, so character 14 is byte 6's
    // high nibble, which is the version.
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(Base64(*u).size(), 22u);
    seen.insert(text);
  }
  // Any repeat among the 100 draws would shrink the set below 100.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace hya::uuid
