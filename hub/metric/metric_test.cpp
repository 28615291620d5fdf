/*
 * Checks the meters against fixed inputs. One test compares the exact JSON of a report built from
 * a scripted clock. Others check that ids drop tag keys and share meters, and which bin each
 * sample lands in. The rest check that bin bounds equal their decimal literals and where
 * FormatBound switches to exponents.
 */
#include "metric/metric.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace hya::metric {
namespace {

using namespace std::chrono;

// A wall clock that returns the given instants in turn, then the last one.
Registry::WallClock Instants(std::vector<system_clock::time_point> at) {
  // The state is shared, so every copy of the clock advances the same position; past the end it
  // repeats the last instant.
  auto list = std::make_shared<std::vector<system_clock::time_point>>(std::move(at));
  auto next = std::make_shared<std::size_t>(0);
  return [list, next] { return (*list)[std::min((*next)++, list->size() - 1)]; };
}

system_clock::time_point At(std::int64_t seconds, std::int64_t nanos = 0) {
  return system_clock::time_point(duration_cast<system_clock::duration>(std::chrono::seconds(seconds) + nanoseconds(nanos)));
}

TEST(Registry, WritesTheReportFormatAndStartsOver) {
  // Readings in order are construction, then each Write's start and end, which gives a span of
  // 60.5 s and a scrape of 13.2 microseconds, then a span of 1 and a scrape of 0.
  Registry r(Instants({At(1699999939, 500000000), At(1700000000), At(1700000000, 13200), At(1700000001),
                       At(1700000001)}));
  r.NewRate("dial.connected", {"alias", "iot"}).Add();
  r.NewRate("dial.retry", {"alias", "iot"});  // zero: not shown
  auto& v = r.NewValue("mqtt.publish", {"user", "hub"});
  // 12 and 14 both fall in (10, 15] after an empty stretch, hence the 10 entry with count 0.
  v.Record(12);
  v.Record(14);
  // Keys come in byte order, so +Inf sorts before the digits and bin before count and sum.
  EXPECT_EQ(r.Write(),
            "{\n"
            " \"at\": 1700000000,\n"
            " \"metric\": {\n"
            "  \"dial.connected/iot\": 1,\n"
            "  \"mqtt.publish/bin/+Inf/hub\": 0,\n"
            "  \"mqtt.publish/bin/10/hub\": 0,\n"
            "  \"mqtt.publish/bin/15/hub\": 2,\n"
            "  \"mqtt.publish/count/hub\": 2,\n"
            "  \"mqtt.publish/sum/hub\": 26\n"
            " },\n"
            " \"scrape\": 0.0000132,\n"
            " \"span\": 60.5\n"
            "}");
  // The first report reset everything and zero meters are left out, so the metric object is empty.
  EXPECT_EQ(r.Write(), "{\n \"at\": 1700000001,\n \"metric\": {},\n \"scrape\": 0,\n \"span\": 1\n}");
}

TEST(Registry, IdsAndSameMeterForTheSameId) {
  Registry r;
  auto a = r.NewRate("x", {"k", "v"});
  // Only tag values form the id, so both are x/v and share one counter.
  auto b = r.NewRate("x", {"other", "v"});
  a.Add(2);
  b.Add(3);
  EXPECT_EQ(a.Load(), 5u);
  EXPECT_EQ(&r.NewValue("h"), &r.NewValue("h"));
  auto [err, denied] = r.NewError("net.mqtt.accessdenied", "");
  denied.Add();
  auto bytes = r.NewByteRate("mqtt.encode", {"user", "CON"});
  bytes.Add(10);
  // 2 lies in (1.5, 2] of the 1 to 10 decade.
  r.NewValue("plain").Record(2);
  std::string report = r.Write();
  for (const char* member : {"\"net.mqtt.accessdenied/error\": 1", "\"mqtt.encode/count/CON\": 1",
                             "\"mqtt.encode/bytes/CON\": 10", "\"plain/count\": 1", "\"plain/sum\": 2",
                             "\"plain/bin/1.5\": 0", "\"plain/bin/2\": 1", "\"plain/bin/+Inf\": 0"})
    EXPECT_NE(report.find(member), std::string::npos) << member << "\n" << report;
  EXPECT_EQ(Id("a", {"k", "v", "k2", "w"}), "a/v/w");
  EXPECT_DEATH(Id("a", {"lonely"}), "metric tag key missing value: lonely");
}

TEST(Value, SamplesFallIntoTheirBins) {
  struct Case {
    std::vector<double> samples;
    std::vector<double> le;
    std::vector<std::uint64_t> bin;
    double sum;
    std::uint64_t count;
  } cases[] = {
      {{10}, {9.5, 10, INFINITY}, {0, 1, 0}, 10, 1},
      {{10.000001}, {10, 15, INFINITY}, {0, 1, 0}, 10.000001, 1},
      {{0, -5}, {0, INFINITY}, {2, 0}, 0, 2},
      {{1e-9}, {0, 1e-9, INFINITY}, {0, 1, 0}, 0, 1},
      {{1.2e-9}, {1e-9, 1.5e-9, INFINITY}, {0, 1, 0}, 1.2e-9, 1},
      {{0.0012, 0.0013}, {0.001, 0.0015, INFINITY}, {0, 2, 0}, 0.0025, 2},
      {{INFINITY, 2e21, 1e21}, {9.5e20, 1e21, INFINITY}, {0, 1, 2}, 3e21, 3},
      {{1.1, 1.2, 3.1}, {1, 1.5, 3, 3.5, INFINITY}, {0, 2, 0, 1, 0}, 5.4, 3},
  };
  // Each case runs on a fresh value. Together they cover a decade's top bound (10 is in the bin
  // ending at 10), non-positive samples, the 1e-9 bucket, gaps between bins, and samples past 1e21
  // that count toward +Inf but are summed, unlike infinity.
  for (const auto& c : cases) {
    Value v;
    for (double s : c.samples) v.Record(s);
    Histogram h = v.Reset();
    EXPECT_EQ(h.LE, c.le) << c.samples[0];
    EXPECT_EQ(h.Bin, c.bin) << c.samples[0];
    EXPECT_DOUBLE_EQ(h.Sum, c.sum) << c.samples[0];
    EXPECT_EQ(h.Count, c.count);
    // A second Reset right away shows the value has started over: only the +Inf entry remains.
    Histogram empty = v.Reset();
    EXPECT_EQ(empty.Count, 0u);
    EXPECT_EQ(empty.LE, std::vector<double>{INFINITY});
  }
  Value nan;
  // NaN is counted apart and not in Count.
  nan.Record(NAN);
  Histogram h = nan.Reset();
  EXPECT_EQ(h.NaN, 1u);
  EXPECT_EQ(h.Count, 0u);
}

TEST(Value, BoundsAreTheCorrectlyRoundedDecimals) {
  // Exact equality: each bound must be the double nearest its decimal form.
  EXPECT_EQ(Value::Bound(0, -1), 1e-9);
  EXPECT_EQ(Value::Bound(0, 0), 1.5e-9);
  EXPECT_EQ(Value::Bound(4, 0), 1.5e-5);
  EXPECT_EQ(Value::Bound(8, 4), 3.5e-1);
  EXPECT_EQ(Value::Bound(29, 17), 1e21);
  EXPECT_EQ(Value::Bound(20, 16), 9.5e11);
}

TEST(FormatBound, ShortestTextWithExponentsAtTheExtremes) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0, "0"}, {1e-9, "1e-09"}, {1.5e-5, "1.5e-05"}, {0.0001, "0.0001"}, {0.35, "0.35"}, {15, "15"},
               {950000, "950000"}, {1e6, "1e+06"}, {1.5e20, "1.5e+20"}, {INFINITY, "+Inf"}};
  // 0.0001 stays fixed (exponent -4), while 1e6 switches to exponent form (exponent 6).
  for (const auto& c : cases) EXPECT_EQ(FormatBound(c.v), c.text);
}

}  // namespace
}  // namespace hya::metric
