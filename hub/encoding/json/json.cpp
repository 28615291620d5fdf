/*
 * Writes Boost.JSON values as text and compares member names with field names. AppendValue
 * recurses over arrays and objects, passing strings to AppendString and doubles to AppendDouble.
 * AppendString copies valid UTF-8 through, escapes quotes, backslashes, control characters, the
 * markup characters and the two line separators, and replaces each invalid byte on its own.
 * EqualFold is the name match that both the reader's ForField and the locator use.
 */
#include "encoding/json/json.hpp"

#include <charconv>
#include <cmath>

namespace hya::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t Utf8Length(std::string_view s, std::size_t i, unsigned& code) {
  // The lead-byte ranges leave out C0, C1 and F5 and above. The min check rejects overlong three-
  // and four-byte forms. Surrogate codes are rejected, so ED A0 80 (0xD800) is invalid.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned c = b(0);
  std::size_t n;
  unsigned min;
  if (c >= 0xC2 && c <= 0xDF) n = 2, code = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, code = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, code = c & 0x07, min = 0x10000;
  else return 0;
  // A sequence cut short by the end of the string is invalid.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b(k) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': AppendEscape(out, c); break;
        default:
          if (c < 0x20) AppendEscape(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    unsigned code = 0;
    std::size_t n = Utf8Length(s, i, code);
    if (n == 0) {
      // Only one byte is consumed, so the following bytes are tried again. This is why the three
      // bytes of a surrogate give three replacements.
      out += "\\ufffd";
      ++i;
    } else if (code == 0x2028 || code == 0x2029) {
      AppendEscape(out, code);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

// NaN and infinities have no JSON form and are written as null.
void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // to_chars without a precision gives the shortest digits that read back to the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, r.ptr - buf);
  if (exp) {
    // Exponents are written without leading zeros: 1e-07 becomes 1e-7.
    auto e = text.find('e');
    // e+2 keeps the 'e' and its sign; for example, "1e-07" keeps "1e-" and then "07" is trimmed to
    // "7", and 1e21 gives "1e+21".
    out.append(text.substr(0, e + 2));
    auto digits = text.substr(e + 2);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    out.append(digits);
  } else {
    out.append(text);
  }
}

void AppendValue(std::string& out, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: out += "null"; break;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    // int64 and uint64 are written apart so that unsigned values above the int64 range stay exact.
    case bj::kind::int64: out += std::to_string(v.get_int64()); break;
    case bj::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case bj::kind::double_: AppendDouble(out, v.get_double()); break;
    case bj::kind::string: AppendString(out, v.get_string()); break;
    case bj::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, e);
      }
      out += ']';
      break;
    }
    case bj::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, m.key());
        out += ':';
        AppendValue(out, m.value());
      }
      out += '}';
      break;
    }
  }
}

std::string Write(const bj::value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

}  // namespace hya::json

namespace hya::json {

// Only ASCII bytes of key are lowered. The two multi-byte sequences each stand for one character
// of name, and any other key byte of 0x80 or more fails the match.
bool EqualFold(std::string_view key, std::string_view name) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  std::size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    unsigned char k = static_cast<unsigned char>(key[i]);
    unsigned char n = lower(static_cast<unsigned char>(name[j]));
    if (k < 0x80) {
      if (lower(k) != n) return false;
      ++i;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      if (n != 's') return false;
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      if (n != 'k') return false;
      i += 3;
    } else {
      return false;
    }
    ++j;
  }
  // Both strings must be used up, so "Topics" and "Topi" do not match "Topic".
  return i == key.size() && j == name.size();
}

}  // namespace hya::json
