// Duration: a signed count of nanoseconds with the hub's text form ("1h2m3.5s",
// "300ms", "1.5µs", "0s") and its JSON forms (a number of nanoseconds or a text).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "async/error.hpp"

namespace hya::config {

inline const Error ErrInvalidDuration = Error::New("invalid duration");

struct Duration {
  std::int64_t ns = 0;

  static constexpr std::int64_t kNanosecond = 1;
  static constexpr std::int64_t kMicrosecond = 1000;
  static constexpr std::int64_t kMillisecond = 1000 * kMicrosecond;
  static constexpr std::int64_t kSecond = 1000 * kMillisecond;
  static constexpr std::int64_t kMinute = 60 * kSecond;
  static constexpr std::int64_t kHour = 60 * kMinute;

  std::int64_t Nanoseconds() const { return ns; }
  double Seconds() const;
  double Minutes() const;
  double Hours() const;
  // Rounded to the nearest multiple of m (halfway away from zero); m <= 0 leaves it.
  Duration Round(Duration m) const;
  // Rounded toward zero to a multiple of m; m <= 0 leaves it.
  Duration Truncate(Duration m) const;
  std::chrono::nanoseconds Std() const { return std::chrono::nanoseconds(ns); }

  std::string String() const;
  Error DecodeJson(const boost::json::value& v);
  std::string EncodeJson() const;

  friend auto operator<=>(const Duration&, const Duration&) = default;
};

// Parses "[-+]" then one or more "<number>[.<fraction>]<unit>", units ns, us
// (µs, μs), ms, s, m, h; "0" alone is zero.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace hya::config

template <>
struct fmt::formatter<hya::config::Duration> : fmt::formatter<std::string_view> {
  auto format(const hya::config::Duration& d, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(d.String(), ctx);
  }
};
