/*
 * Checks the writer's string escaping, its double formatting and its member order, and checks
 * EqualFold's case-insensitive matching with its two special folds. Each group is a case table run
 * through one assertion.
 */
#include "encoding/json/json.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace hya::json {
namespace {

TEST(JsonWrite, StringsEscapeMarkupSeparatorsAndControls) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xFF\xC3", R"("bad\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // a UTF-16 surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// These rows sit on both sides of the exponent thresholds: 1e-6 stays fixed while 1e-7 does not,
// and 1e20 stays fixed while 1e21 does not.
TEST(JsonWrite, NumbersUseTheShortestFormAndExponentsOnlyAtTheExtremes) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"}, {1, "1"}, {-2.5, "-2.5"}, {0.1, "0.1"}, {1e-6, "0.000001"}, {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendDouble(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWrite, ValuesKeepMemberOrder) {
  // The last number is the uint64 maximum, which must come back exactly even though it is beyond
  // int64.
  auto v = boost::json::parse(R"({"b":[1,-2,true,null],"a":{"x":"<"},"c":18446744073709551615})");
  EXPECT_EQ(Write(v), R"({"b":[1,-2,true,null],"a":{"x":"\u003c"},"c":18446744073709551615})");
}

TEST(EqualFold, MatchesWithoutRegardToCase) {
  EXPECT_TRUE(EqualFold("topic", "Topic"));
  EXPECT_TRUE(EqualFold("TOPIC", "Topic"));
  EXPECT_TRUE(EqualFold("pa\xC5\xBF\xC5\xBF", "Pass"));    // long s
  EXPECT_TRUE(EqualFold("\xE2\x84\xAA" "ey", "Key"));          // Kelvin sign
  EXPECT_FALSE(EqualFold("Topics", "Topic"));
  EXPECT_FALSE(EqualFold("Topi", "Topic"));
  // Only the listed folds reach ASCII, so a key with any other non-ASCII letter never matches.
  EXPECT_FALSE(EqualFold("t\xC3\xB6pic", "Topic"));
}

}  // namespace
}  // namespace hya::json
