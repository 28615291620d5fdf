/*
 * Formats, parses, rounds and converts Duration, a signed nanosecond count. String builds its text
 * right to left by prepending through the two helpers, and ParseDuration sums number-unit pairs in
 * unsigned arithmetic so that the most negative value stays reachable.
 */
#include "encoding/config/duration.hpp"

#include <limits>

#include "encoding/json/json.hpp"

namespace hya::config {

namespace {

// Writes the fraction of v / 10^prec backwards before end, without trailing
// zeros (and without the point when the fraction is zero); returns v / 10^prec.
std::uint64_t FormatFraction(std::string& out, std::uint64_t v, int prec) {
  // Example: for v=1500000 and prec 6, the five low zeros are skipped, "5" starts the digits, and
  // 1 is returned, so the caller writes "1.5ms".
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void FormatInt(std::string& out, std::uint64_t v) { out.insert(0, std::to_string(v)); }

Error InvalidText(std::string_view text) {
  return Error::New(fmt::format("time: invalid duration \"{}\"", text));
}

}  // namespace

// The whole and remainder parts convert separately, so large counts keep their sub-unit precision
// in the double.
double Duration::Seconds() const { return static_cast<double>(ns / kSecond) + static_cast<double>(ns % kSecond) / 1e9; }
double Duration::Minutes() const { return static_cast<double>(ns / kMinute) + static_cast<double>(ns % kMinute) / (60e9); }
double Duration::Hours() const { return static_cast<double>(ns / kHour) + static_cast<double>(ns % kHour) / (3600e9); }

Duration Duration::Truncate(Duration m) const {
  if (m.ns <= 0) return *this;
  // C++ % truncates toward zero, so negatives move toward zero as well: -7 truncated to 5 is -7 -
  // (-2) = -5.
  return {ns - ns % m.ns};
}

Duration Duration::Round(Duration m) const {
  if (m.ns <= 0) return *this;
  // Works on the remainder's magnitude, and at exactly half it moves away from zero: 5 rounded to
  // 10 gives 10 and -5 gives -10, while 7 to 5 gives 5 and 8 gives 10.
  std::int64_t r = ns % m.ns;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (ns < 0) {
    r = -r;
    if (r + r < m.ns) return {ns + r};
    if (ns - m.ns + r >= ns) return {kMin};  // overflow
    return {ns - m.ns + r};
  }
  if (r + r < m.ns) return {ns - r};
  if (ns > kMax - (m.ns - r)) return {kMax};
  return {ns + m.ns - r};
}

std::string Duration::String() const {
  std::string out;
  // Negating in unsigned arithmetic gives the magnitude even for the most negative value, whose
  // negation does not fit in int64.
  std::uint64_t u = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  if (u < static_cast<std::uint64_t>(kSecond)) {
    // Below one second: the largest of ms, µs, ns that keeps an integer part.
    int prec;
    if (u == 0) return "0s";
    if (u < static_cast<std::uint64_t>(kMicrosecond)) prec = 0, out = "ns";
    else if (u < static_cast<std::uint64_t>(kMillisecond)) prec = 3, out = "\xC2\xB5s";
    else prec = 6, out = "ms";
    u = FormatFraction(out, u, prec);
    FormatInt(out, u);
  } else {
    // From one second up, the fields are prepended in turn: 3723.5s gives ".5s", then 3 for 3723 %
    // 60, "2m" for 62 % 60, and "1h", making "1h2m3.5s"; a zero seconds field still prints, as in
    // "1m0s".
    out = "s";
    u = FormatFraction(out, u, 9);
    FormatInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      FormatInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        FormatInt(out, u);
      }
    }
  }
  if (ns < 0) out.insert(0, "-");
  return out;
}

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone "0", also "-0" or "+0", needs no unit; any other number does.
  if (s == "0") return Duration{0};
  if (s.empty()) return std::unexpected(InvalidText(orig));
  // Sums may reach 2^63 so that the most negative value parses; the positive limit of 2^63-1 is
  // enforced only at the end.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::unexpected(InvalidText(orig));
    // The integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > (kLimit - 1) / 10) overflow = true;
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) overflow = true;
    }
    if (overflow) return std::unexpected(InvalidText(orig));
    bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction, kept as f / scale.
    std::uint64_t f = 0;
    // scale counts the powers of ten of the kept digits, so dropping later digits does not shift
    // the value.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool full = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (full) continue;
        if (f > (kLimit - 1) / 10) {
          full = true;  // the digits that no longer fit are dropped
          continue;
        }
        f = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // At least one digit must appear before or after the point: ".5s" and "5.s" parse, "." does
    // not.
    if (!pre && !post) return std::unexpected(InvalidText(orig));
    // The unit is the run of characters up to the next digit or point, so "1h30m" splits into two
    // pairs.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return std::unexpected(Error::New(fmt::format("time: missing unit in duration \"{}\"", orig)));
    std::string_view unit_text = s.substr(0, u);
    std::uint64_t unit;
    if (unit_text == "ns") unit = Duration::kNanosecond;
    else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") unit = Duration::kMicrosecond;
    else if (unit_text == "ms") unit = Duration::kMillisecond;
    else if (unit_text == "s") unit = Duration::kSecond;
    else if (unit_text == "m") unit = Duration::kMinute;
    else if (unit_text == "h") unit = Duration::kHour;
    else
      return std::unexpected(Error::New(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unit_text, orig)));
    s.remove_prefix(u);
    // Checked before multiplying so that v * unit cannot wrap.
    if (v > kLimit / unit) return std::unexpected(InvalidText(orig));
    v *= unit;
    if (f > 0) {
      // Example "1.5h": v = 3600e9, and f/scale = 5/10 adds 5 * 360e9, for 5400e9 ns, that is
      // 1h30m.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return std::unexpected(InvalidText(orig));
    }
    total += v;
    if (total > kLimit) return std::unexpected(InvalidText(orig));
  }
  // Unsigned negation, then conversion: a total of 2^63 gives the int64 minimum.
  if (neg) return Duration{static_cast<std::int64_t>(0 - total)};
  if (total > kLimit - 1) return std::unexpected(InvalidText(orig));
  return Duration{static_cast<std::int64_t>(total)};
}

Error Duration::DecodeJson(const boost::json::value& v) {
  if (v.is_int64()) {
    ns = v.get_int64();
  } else if (v.is_uint64() || v.is_double()) {
    double d = v.to_number<double>();
    // The bounds are plus and minus 2^63; NaN fails both comparisons and is rejected.
    if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) return ErrInvalidDuration;
    ns = static_cast<std::int64_t>(d);  // the fraction is dropped
  } else if (v.is_string()) {
    auto parsed = ParseDuration(v.get_string());
    if (!parsed) return parsed.error();
    *this = *parsed;
  } else {
    return ErrInvalidDuration;
  }
  return {};
}

std::string Duration::EncodeJson() const {
  std::string out;
  json::AppendString(out, String());
  return out;
}

}  // namespace hya::config
