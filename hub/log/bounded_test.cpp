/*
 * One table drives both the formatter and AppendBounded: short printable text stays, 256 bytes are
 * kept whole, 300 are cut with their length, and control, DEL, backslash and non-ASCII bytes are
 * escaped.
 */
#include "log/bounded.hpp"

#include <gtest/gtest.h>

namespace hya::log {
namespace {

TEST(Bounded, KeepsShortPrintableTextAndCutsAndEscapesTheRest) {
  const std::string cut(300, 'a');
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"hya connected/ev#+", "hya connected/ev#+"},
      {std::string(256, 'a'), std::string(256, 'a')},
      {cut, std::string(256, 'a') + "...(300 bytes)"},
      {std::string("a\nb\rc\0d", 7), "a\\x0ab\\x0dc\\x00d"},
      {"\\x41 \x7f\x1b[2J", "\\x5cx41 \\x7f\\x1b[2J"},
      {"caf\xc3\xa9", "caf\\xc3\\xa9"},
      // The cut counts bytes of the text, before escaping.
      {std::string(257, '\n'), [] {
         std::string s;
         for (int i = 0; i < 256; ++i) s += "\\x0a";
         return s + "...(257 bytes)";
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", Bounded{c.in}), c.out) << c.in.substr(0, 20);
    // AppendBounded must add after what out already holds, not replace it.
    std::string appended = "x";
    AppendBounded(appended, c.in);
    EXPECT_EQ(appended, "x" + c.out);
  }
}

}  // namespace
}  // namespace hya::log
