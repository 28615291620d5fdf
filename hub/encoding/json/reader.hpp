// The hub's JSON reader: configuration text (standard JSON plus comments and
// trailing commas) and records declared field by field.
//
// A record declares its fields once, next to it:
//
//   struct Policy {
//     std::vector<std::string> Publish;
//     int ChanSize = 0;
//     static constexpr auto Fields() {
//       return std::tuple{json::F("Publish", &Policy::Publish),
//                         json::F("ChanSize", &Policy::ChanSize).Default("100")};
//     }
//   };
//
// Decoding matches a member name to the field of exactly that name, else to one
// that matches without regard to case; unknown members are ignored; null clears
// a shared_ptr, list or map and leaves any other field as it is; a member for an
// absent shared_ptr record creates it; a type with DecodeJson(value) gets the
// member's value (null included) to decode itself. A type error in one member
// does not stop the others; the first error is returned.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "async/error.hpp"
#include "encoding/json/json.hpp"

namespace hya::json {

// The deepest nesting a text may have.
inline constexpr std::size_t kMaxDepth = 1000;

// Parses configuration text: standard JSON with "//" and "/* */" comments
// wherever white space may stand and a comma after the last member or element.
// On a syntax error, *at (when given) is the offset where the text went wrong.
Result<bj::value> ParseConfig(std::string_view text, std::size_t* at = nullptr);

// One field of a record: its JSON name, the member, and the "default", "min"
// and "max" annotations that configuration loading applies.
template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;
  std::string_view name;
  M R::*member;
  std::string_view def{}, min{}, max{};

  constexpr Field Default(std::string_view v) const { return {name, member, v, min, max}; }
  constexpr Field Min(std::string_view v) const { return {name, member, def, v, max}; }
  constexpr Field Max(std::string_view v) const { return {name, member, def, min, v}; }
};

template <class R, class M>
constexpr Field<R, M> F(std::string_view name, M R::*member) {
  return {name, member};
}

template <class T>
concept Record = requires { T::Fields(); };
template <class T>
concept SelfDecoding = requires(T& t, const bj::value& v) {
  { t.DecodeJson(v) } -> std::same_as<Error>;
};

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class E, class C, class A>
struct IsMap<std::map<std::string, E, C, A>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class E>
struct IsShared<std::shared_ptr<E>> : std::true_type {};

Error TypeError(const bj::value& v, std::string_view field, std::string_view type);

// Calls f with the field of record R that the member name key selects: the
// field of exactly that name, else one that matches without regard to case.
// False when no field is selected.
template <class R, class F>
bool ForField(std::string_view key, F&& f) {
  constexpr auto fields = R::Fields();
  bool matched = false;
  auto visit = [&](auto match) {
    std::apply([&](const auto&... fd) {
      auto one = [&](const auto& field) {
        if (matched || !match(field.name)) return;
        matched = true;
        f(field);
      };
      (one(fd), ...);
    }, fields);
  };
  visit([&](std::string_view name) { return name == key; });
  if (!matched) visit([&](std::string_view name) { return EqualFold(key, name); });
  return matched;
}

template <class T>
Error DecodeValue(const bj::value& v, T& out, std::string_view field);

namespace detail {

template <class R>
Error DecodeRecord(const bj::value& v, R& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, field, "object");
  Error first;
  for (const auto& m : v.get_object()) {
    ForField<R>(m.key(), [&](const auto& fd) {  // a member that selects no field is ignored
      if (auto e = DecodeValue(m.value(), out.*(fd.member), fd.name); e && !first) first = e;
    });
  }
  return first;
}

template <class I>
Error DecodeInteger(const bj::value& v, I& out, std::string_view field) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    std::int64_t n = v.get_int64();
    if constexpr (std::is_signed_v<I>) {
      if (n >= std::numeric_limits<I>::min() && n <= std::numeric_limits<I>::max()) {
        out = static_cast<I>(n);
        return {};
      }
    } else if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<I>::max()) {
      out = static_cast<I>(n);
      return {};
    }
    return Error::New(fmt::format("json: number {} out of range for field {}", n, field));
  }
  if (v.is_uint64()) {
    std::uint64_t n = v.get_uint64();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      out = static_cast<I>(n);
      return {};
    }
    return Error::New(fmt::format("json: number {} out of range for field {}", n, field));
  }
  return TypeError(v, field, "integer");
}

}  // namespace detail

template <class T>
Error DecodeValue(const bj::value& v, T& out, std::string_view field) {
  if constexpr (SelfDecoding<T>) {
    return out.DecodeJson(v);
  } else if constexpr (std::is_same_v<T, bj::value>) {
    out = v;
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) out = v.get_string();
    else if (!v.is_null()) return TypeError(v, field, "string");
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_bool()) out = v.get_bool();
    else if (!v.is_null()) return TypeError(v, field, "bool");
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    return detail::DecodeInteger(v, out, field);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_number()) out = static_cast<T>(v.to_number<double>());
    else if (!v.is_null()) return TypeError(v, field, "number");
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_array()) return TypeError(v, field, "array");
    Error first;
    out.clear();
    for (const auto& e : v.get_array()) {
      auto& item = out.emplace_back();
      if (auto err = DecodeValue(e, item, field); err && !first) first = err;
    }
    return first;
  } else if constexpr (IsMap<T>::value) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_object()) return TypeError(v, field, "object");
    Error first;
    for (const auto& m : v.get_object()) {
      typename T::mapped_type item{};
      if (auto err = DecodeValue(m.value(), item, m.key()); err && !first) first = err;
      out.insert_or_assign(std::string(m.key()), std::move(item));
    }
    return first;
  } else if constexpr (IsShared<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out = std::make_shared<typename T::element_type>();
    return DecodeValue(v, *out, field);
  } else {
    static_assert(Record<T>, "a field type the reader cannot decode");
    return detail::DecodeRecord(v, out, field);
  }
}

// Decodes a value into a record (or any decodable type).
template <class T>
Error Decode(const bj::value& v, T& out) {
  return DecodeValue(v, out, "record");
}

// Parses configuration text and decodes it; a syntax error is returned as it is.
template <class T>
Error Unmarshal(std::string_view text, T& out) {
  auto v = ParseConfig(text);
  if (!v) return v.error();
  return Decode(*v, out);
}

}  // namespace hya::json
