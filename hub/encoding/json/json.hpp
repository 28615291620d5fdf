// The hub's JSON text writer, over Boost.JSON values. Strings are written with
// "<", ">" and "&" escaped as \u003c, \u003e and \u0026 (and U+2028, U+2029 as
// \u2028, \u2029), invalid UTF-8 as \ufffd; numbers in their shortest form that
// reads back to the same value; members in the object's order.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace hya::json {

namespace bj = boost::json;

std::string Write(const bj::value& v);
void AppendValue(std::string& out, const bj::value& v);
void AppendString(std::string& out, std::string_view s);
// A double as JSON writes it: fixed notation, or exponent form below 1e-6 and from 1e21 on.
void AppendDouble(std::string& out, double d);

}  // namespace hya::json

namespace hya::json {

// Whether a member name matches a field name without regard to case, with the
// simple Unicode folds that reach ASCII letters (U+017F is s, U+212A is k).
bool EqualFold(std::string_view key, std::string_view name);

}  // namespace hya::json
