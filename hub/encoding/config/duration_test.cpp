/*
 * Tests Duration's text form, text parsing, JSON decoding and encoding, and its unit, rounding and
 * truncation helpers. Each test runs a table of cases through the same assertions. The first table
 * checks String and ParseDuration against each other, so each of its rows must be the exact
 * printed form and must also parse back to the same nanosecond count.
 */
#include "encoding/config/duration.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace hya::config {
namespace {

// Short names for the unit constants, so each table row fits on one line.
constexpr std::int64_t kS = Duration::kSecond, kMs = Duration::kMillisecond, kUs = Duration::kMicrosecond;

// Each row is checked in both directions. The int64 extremes check that neither printing nor
// parsing overflows. For example, 3723s + 500ms prints as 1h (3600s), 2m (120s) and 3.5s.
TEST(Duration, TextFormRoundTrips) {
  struct Case {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5\xC2\xB5s"},
      {300 * kMs, "300ms"},
      {1 * kMs + 1, "1.000001ms"},
      {2 * Duration::kMinute, "2m0s"},
      {3723 * kS + 500 * kMs, "1h2m3.5s"},
      {168 * Duration::kHour, "168h0m0s"},
      {-1500 * kMs, "-1.5s"},
      {-1, "-1ns"},
      {kS + 1, "1.000000001s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Duration{c.ns}.String(), c.text);
    auto back = ParseDuration(c.text);
    // ASSERT stops the test at the first failed parse, because the next line dereferences the
    // result.
    ASSERT_TRUE(back) << c.text << ": " << back.error().Text();
    EXPECT_EQ(back->ns, c.ns) << c.text;
  }
}

// These forms parse but do not print back as written: explicit signs, a missing integer or
// fraction part, mixed units, and more fractional digits than nanoseconds hold.
TEST(Duration, ParsesEveryUnitAndForm) {
  struct Case {
    const char* text;
    std::int64_t ns;
  } cases[] = {
      {"0", 0},          {"-0", 0},           {"+5s", 5 * kS},       {"1.5s", 1500 * kMs},
      {".5s", 500 * kMs}, {"1.s", kS},        {"1h30m", 5400 * kS},  {"10us", 10 * kUs},
      {"10\xCE\xBCs", 10 * kUs}, {"3ns", 3},  {"1m0.5s", 60500 * kMs}, {"0.000000001s", 1},
      {"1.0000000001s", kS},  // digits past nanoseconds are dropped
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Text();
    EXPECT_EQ(d->ns, c.ns) << c.text;
  }
}

// The error texts are compared whole. 9223372036854775808 is one past the int64 maximum, and
// 3000000h is beyond the 2562047h that int64 nanoseconds reach.
TEST(Duration, RejectsBadText) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {".s", "time: invalid duration \".s\""},
      {"s", "time: invalid duration \"s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().Text(), c.error);
  }
  // The negative range reaches one further than the positive, so the int64 minimum still parses.
  EXPECT_TRUE(ParseDuration("-9223372036854775808ns"));
}

TEST(Duration, JsonNumberIsNanosecondsAndStringIsText) {
  // Returns the decoded value together with the error, so a case can check either one.
  auto decode = [](const char* json) {
    Duration d;
    Error e = d.DecodeJson(boost::json::parse(json));
    return std::pair{d, e};
  };
  EXPECT_EQ(decode("1500000000").first, decode("\"1.5s\"").first);
  // A fractional JSON number is cut to whole nanoseconds.
  EXPECT_EQ(decode("1500000000.9").first.ns, 1500000000);
  EXPECT_EQ(decode("-2").first.ns, -2);
  // Every non-number, non-string kind fails with the same error, and so does a number too large
  // for int64.
  for (const char* bad : {"true", "null", "[]", "{}", "1e30"}) EXPECT_EQ(decode(bad).second, ErrInvalidDuration) << bad;
  EXPECT_EQ(decode("\"5\"").second.Text(), "time: missing unit in duration \"5\"");
  EXPECT_EQ(Duration{300 * kMs}.EncodeJson(), "\"300ms\"");
}

// d is 5400.5s. Rounding to seconds goes away from zero at the half (5401s, and -1.5s becomes
// -2s). Truncating goes toward zero (5400s, and -1.4s becomes -1s). A zero unit leaves the value
// unchanged.
TEST(Duration, UnitsRoundingAndTruncation) {
  Duration d{5400 * kS + 500 * kMs};
  EXPECT_DOUBLE_EQ(d.Hours(), 1.5 + 0.5 / 3600);
  EXPECT_DOUBLE_EQ(d.Minutes(), 90 + 0.5 / 60);
  EXPECT_DOUBLE_EQ(d.Seconds(), 5400.5);
  EXPECT_EQ(d.Round({kS}).ns, 5401 * kS);
  EXPECT_EQ(d.Truncate({kS}).ns, 5400 * kS);
  EXPECT_EQ(Duration{-1500 * kMs}.Round({kS}).ns, -2 * kS);
  EXPECT_EQ(Duration{-1400 * kMs}.Truncate({kS}).ns, -kS);
  EXPECT_EQ(d.Round({0}), d);
}

}  // namespace
}  // namespace hya::config
