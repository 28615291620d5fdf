// A checked printf: the format is a text of the program or of a language
// module (which is outside input), the arguments are typed, and a format that
// does not fit them gives nothing instead of reading what is not there.
//
// Conversions: d i u x X o c s S p and %%, with the flags - 0 + space #, a
// width, a precision and the length letters h l ll z j t (taken and ignored:
// the argument's own type decides). "s" and "S" take a text (S is the wide
// form of the original; our texts are UTF-8 either way), "c" and the integer
// conversions an integer or a bool, "p" a pointer. A width or precision of
// "*" is refused, as is any argument left over or missing.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace hya::notifier {

// One argument as the formatter sees it.
struct FormatArg {
  enum class Kind { Signed, Unsigned, Text, Pointer } kind;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::string_view text;
  const void* pointer = nullptr;
};

template <class T>
FormatArg MakeFormatArg(const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    return {FormatArg::Kind::Unsigned, 0, value ? 1u : 0u};
  } else if constexpr (std::is_enum_v<V>) {
    return MakeFormatArg(static_cast<std::underlying_type_t<V>>(value));
  } else if constexpr (std::signed_integral<V>) {
    return {FormatArg::Kind::Signed, static_cast<std::int64_t>(value)};
  } else if constexpr (std::unsigned_integral<V>) {
    return {FormatArg::Kind::Unsigned, 0, static_cast<std::uint64_t>(value)};
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return {FormatArg::Kind::Text, 0, 0, std::string_view(value)};
  } else if constexpr (std::is_pointer_v<V>) {
    return {FormatArg::Kind::Pointer, 0, 0, {}, static_cast<const void*>(value)};
  } else {
    static_assert(sizeof(V) == 0, "no format conversion for this type");
  }
}

// The text, or nothing when format and arguments do not fit.
std::optional<std::string> FormatArgs(std::string_view format, const FormatArg* args, std::size_t count);

template <class... Args>
std::optional<std::string> Format(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(format, nullptr, 0);
  } else {
    const FormatArg list[] = {MakeFormatArg(args)...};
    return FormatArgs(format, list, sizeof...(Args));
  }
}

}  // namespace hya::notifier
