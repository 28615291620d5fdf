// Text that comes from outside the hub (a client's user name, client id,
// topic, will...) as a log line carries it: at most kBoundedBytes of it, with
// every byte outside printable ASCII and the backslash written as \xNN, and
// the whole length after a cut. No client controls the size or the bytes of a
// log line this way. Short printable text is written as it is.
//
//   log("{} connected", log::Bounded(clientId));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace hya::log {

inline constexpr std::size_t kBoundedBytes = 256;

struct Bounded {
  std::string_view text;
};

// Whether text is its own bounded form (short and printable).
bool IsBoundedAsIs(std::string_view text);
// Appends the bounded, escaped form of text to out.
void AppendBounded(std::string& out, std::string_view text);

}  // namespace hya::log

template <>
struct fmt::formatter<hya::log::Bounded> : fmt::formatter<fmt::string_view> {
  template <class Context>
  auto format(hya::log::Bounded b, Context& ctx) const {
    if (hya::log::IsBoundedAsIs(b.text)) return fmt::formatter<fmt::string_view>::format(fmt::string_view(b.text), ctx);
    std::string text;
    hya::log::AppendBounded(text, b.text);
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(text), ctx);
  }
};
