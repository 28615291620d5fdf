// Loading configuration records: decode the text, then apply the "default",
// "min" and "max" annotations of the record's integer and Duration fields.
// A value outside its "min" or "max" is a configuration error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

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

template <class M>
std::string BoundText(const M& value) {
  if constexpr (std::is_same_v<M, Duration>) return value.String();
  else return std::to_string(value);
}

// The error of a value outside its bounds, or none.
template <class M>
Error OutOfBounds(const M& value, std::string_view min, std::string_view max) {
  std::int64_t n = 0;
  if constexpr (std::is_same_v<M, Duration>) n = value.ns;
  else n = static_cast<std::int64_t>(value);
  auto text = [](std::int64_t v) {
    if constexpr (std::is_same_v<M, Duration>) return BoundText(Duration{v});
    else return std::to_string(v);
  };
  if (!min.empty() && n < AnnotationValue(min))
    return Error::New(fmt::format("{} is below the minimum {}", BoundText(value), text(AnnotationValue(min))));
  if (!max.empty() && n > AnnotationValue(max))
    return Error::New(fmt::format("{} is above the maximum {}", BoundText(value), text(AnnotationValue(max))));
  return {};
}

}  // namespace detail

// The path of a value inside a record, as configuration errors name it: "Hub.Policies.hya.StoreSize".
std::string PathText(const std::vector<std::string>& path);

// Finds the first annotated value, in value or in the records it holds (by
// value, by reference, in lists and maps), outside its "min" or "max": path
// is then where it is and the error says by how much.
template <class T>
Error CheckBounds(const T& value, std::vector<std::string>& path) {
  if constexpr (json::IsShared<T>::value) {
    return value ? CheckBounds(*value, path) : Error{};
  } else if constexpr (json::IsVector<T>::value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      path.push_back(std::to_string(i));
      if (Error e = CheckBounds(value[i], path)) return e;
      path.pop_back();
    }
  } else if constexpr (json::IsMap<T>::value) {
    for (const auto& [key, item] : value) {
      path.push_back(key);
      if (Error e = CheckBounds(item, path)) return e;
      path.pop_back();
    }
  } else if constexpr (json::Record<T>) {
    Error found;
    std::apply([&](const auto&... f) {
      auto one = [&](const auto& field) {
        if (found) return;
        using M = typename std::remove_cvref_t<decltype(field)>::Member;
        const auto& member = value.*(field.member);
        path.emplace_back(field.name);
        if constexpr (std::is_same_v<M, Duration> || (std::is_integral_v<M> && !std::is_same_v<M, bool>)) {
          found = detail::OutOfBounds(member, field.min, field.max);
        } else {
          found = CheckBounds(member, path);
        }
        if (!found) path.pop_back();
      };
      (one(f), ...);
    }, T::Fields());
    return found;
  }
  return {};
}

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

// Decodes text into record, normalizes it whatever the decode gave, and
// returns the decode's error, else the first value outside its bounds
// ("<path>: <value> is below the minimum <min>").
template <json::Record R>
Error Load(std::string_view text, R& record) {
  Error err = json::Unmarshal(text, record);
  std::vector<std::string> path;
  Error bounds = CheckBounds(record, path);
  Normalize(record);
  if (err) return err;
  return bounds ? bounds.Wrap(PathText(path)) : Error{};
}

}  // namespace hya::config
