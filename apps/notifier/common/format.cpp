/*
 * A printf-style formatter over an array of typed FormatArg values. Each directive is rebuilt from
 * its flags, width and precision, and the caller's length letters are dropped. A length matching
 * the argument's kind ("ll", or none for c, s and p) is appended before the piece is handed to
 * snprintf. Any mismatch returns nullopt instead of a partial string: a format that ends inside a
 * directive, "%%" with modifiers, too few or too many arguments, a kind the conversion cannot
 * take, or an unknown conversion.
 */
#include "apps/notifier/common/format.hpp"

#include <cstdio>

namespace hya::notifier {

namespace {

// The printf flag characters, copied into the rebuilt directive.
bool IsFlag(char c) { return c == '-' || c == '0' || c == '+' || c == ' ' || c == '#'; }

}  // namespace

std::optional<std::string> FormatArgs(std::string_view format, const FormatArg* args, std::size_t count) {
  std::string out;
  out.reserve(format.size() + 16);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // %[flags][width][.precision][length]conversion, rebuilt for snprintf
    // with the length our argument needs.
    std::string directive = "%";
    std::size_t j = i + 1;
    while (j < format.size() && IsFlag(format[j])) directive += format[j++];
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') directive += format[j++];
    if (j < format.size() && format[j] == '.') {
      directive += format[j++];
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') directive += format[j++];
    }
    while (j < format.size() && std::string_view("hlzjtL").find(format[j]) != std::string_view::npos) ++j;
    // A format ending after '%' or its modifiers has no conversion and fails.
    if (j >= format.size()) return std::nullopt;
    char conv = format[j];
    i = j;
    if (conv == '%') {
      // "%%" takes no flags, width or precision, so "%5%" fails.
      if (directive.size() != 1) return std::nullopt;
      out += '%';
      continue;
    }
    if (next >= count) return std::nullopt;
    const FormatArg& arg = args[next++];
    char buffer[128];
    int n = -1;
    switch (conv) {
      case 'd':
      case 'i':
        // An Unsigned value under %d prints through "llu". Any other kind leaves n at -1, which
        // fails below.
        if (arg.kind == FormatArg::Kind::Signed) {
          n = std::snprintf(buffer, sizeof buffer, (directive + "lld").c_str(), static_cast<long long>(arg.i));
        } else if (arg.kind == FormatArg::Kind::Unsigned) {
          n = std::snprintf(buffer, sizeof buffer, (directive + "llu").c_str(), static_cast<unsigned long long>(arg.u));
        }
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        // Traced: -1 under %x prints "ffffffff", while a value below INT32_MIN keeps its full
        // 64-bit pattern.
        if (arg.kind != FormatArg::Kind::Signed && arg.kind != FormatArg::Kind::Unsigned) break;
        // A negative value shows its 32-bit pattern, as the original's 32-bit integers did.
        unsigned long long v = arg.kind == FormatArg::Kind::Unsigned ? arg.u
                               : arg.i < 0 && arg.i >= INT32_MIN
                                   ? static_cast<unsigned long long>(static_cast<std::uint32_t>(arg.i))
                                   : static_cast<unsigned long long>(arg.i);
        n = std::snprintf(buffer, sizeof buffer, (directive + "ll" + conv).c_str(), v);
        break;
      }
      case 'c':
        if (arg.kind == FormatArg::Kind::Signed || arg.kind == FormatArg::Kind::Unsigned) {
          int v = arg.kind == FormatArg::Kind::Signed ? static_cast<int>(arg.i) : static_cast<int>(arg.u);
          n = std::snprintf(buffer, sizeof buffer, (directive + "c").c_str(), v);
        }
        break;
      // Text is measured first and then written into a string of that size, so it is not bound by
      // the 128-byte buffer. The continue skips the buffer check.
      case 's':
      case 'S':
        if (arg.kind == FormatArg::Kind::Text) {
          std::string text(arg.text);
          int size = std::snprintf(nullptr, 0, (directive + "s").c_str(), text.c_str());
          if (size < 0) return std::nullopt;
          std::string piece(static_cast<std::size_t>(size) + 1, '\0');
          std::snprintf(piece.data(), piece.size(), (directive + "s").c_str(), text.c_str());
          piece.pop_back();
          out += piece;
          continue;
        }
        break;
      case 'p':
        if (arg.kind == FormatArg::Kind::Pointer) {
          n = std::snprintf(buffer, sizeof buffer, (directive + "p").c_str(), arg.pointer);
        } else if (arg.kind == FormatArg::Kind::Unsigned || arg.kind == FormatArg::Kind::Signed) {
          // An integer under %p is printed as an address.
          auto v = arg.kind == FormatArg::Kind::Unsigned ? arg.u : static_cast<std::uint64_t>(arg.i);
          n = std::snprintf(buffer, sizeof buffer, (directive + "p").c_str(), reinterpret_cast<const void*>(v));
        }
        break;
      default:
        break;
    }
    // n stays -1 after a kind mismatch or an unknown conversion, and n of 128 or more means the
    // buffer truncated the piece; both fail the whole format.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  // Arguments left over also fail, so a count that does not match the directives is never silent.
  if (next != count) return std::nullopt;
  return out;
}

}  // namespace hya::notifier
