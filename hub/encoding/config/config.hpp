// Loading configuration records: decode the text, then apply the "default",
// "min" and "max" annotations of the record's integer and Duration fields.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "encoding/config/duration.hpp"
#include "encoding/json/reader.hpp"

namespace hya::config {

// An annotation's number: a duration's nanoseconds, else a decimal integer, else 0.
std::int64_t AnnotationValue(std::string_view text);

template <json::Record R>
void Normalize(R& record);

namespace detail {

template <class M>
void Bound(M& value, std::string_view def, std::string_view min, std::string_view max) {
  std::int64_t* n = nullptr;
  std::int64_t wide = 0;
  if constexpr (std::is_same_v<M, Duration>) {
    n = &value.ns;
  } else {
    wide = static_cast<std::int64_t>(value);
    n = &wide;
  }
  if (!def.empty() && *n == 0) *n = AnnotationValue(def);
  if (!min.empty() && *n < AnnotationValue(min)) *n = AnnotationValue(min);
  if (!max.empty() && *n > AnnotationValue(max)) *n = AnnotationValue(max);
  if constexpr (!std::is_same_v<M, Duration>) value = static_cast<M>(wide);
}

}  // namespace detail

// Visits the fields in declaration order, and records held by value within them.
template <json::Record R>
void Normalize(R& record) {
  std::apply([&](const auto&... f) {
    auto one = [&](const auto& field) {
      using M = typename std::remove_cvref_t<decltype(field)>::Member;
      auto& value = record.*(field.member);
      if constexpr (std::is_same_v<M, Duration> || (std::is_integral_v<M> && !std::is_same_v<M, bool>)) {
        detail::Bound(value, field.def, field.min, field.max);
      } else if constexpr (json::Record<M>) {
        Normalize(value);
      }
    };
    (one(f), ...);
  }, R::Fields());
}

// Decodes text into record, normalizes it whatever the decode gave, and returns the decode's error.
template <json::Record R>
Error Load(std::string_view text, R& record) {
  Error err = json::Unmarshal(text, record);
  Normalize(record);
  return err;
}

}  // namespace hya::config
