// Writes a record declared field by field (see reader.hpp) as one JSON object:
// its members in the order of Fields(), each string or list of strings that is
// empty left out, but for the field named keepEmpty when there is one. What
// reads such a record is json::Decode, over the same fields.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "encoding/json/json.hpp"
#include "encoding/json/reader.hpp"

namespace hya::json {

namespace detail {

template <class M>
void AppendFieldValue(std::string& out, const M& value) {
  if constexpr (std::is_same_v<M, std::string>) {
    AppendString(out, value);
  } else {
    static_assert(std::is_same_v<M, std::vector<std::string>>, "fields written are strings or lists of strings");
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out += ',';
      AppendString(out, value[i]);
    }
    out += ']';
  }
}

}  // namespace detail

template <Record R>
void AppendFields(std::string& out, const R& record, std::string_view keepEmpty = {}) {
  out += '{';
  bool first = true;
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          const auto& value = record.*(f.member);
          if (value.empty() && (keepEmpty.empty() || f.name != keepEmpty)) return;
          if (!first) out += ',';
          first = false;
          AppendString(out, f.name);
          out += ':';
          detail::AppendFieldValue(out, value);
        };
        (one(field), ...);
      },
      R::Fields());
  out += '}';
}

}  // namespace hya::json
