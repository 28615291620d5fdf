/*
 * Converts annotation texts to numbers and joins value paths with dots for error messages.
 */
#include "encoding/config/config.hpp"

#include <charconv>

namespace hya::config {

std::int64_t AnnotationValue(std::string_view text) {
  if (auto d = ParseDuration(text)) return d->ns;
  // std::from_chars rejects a leading '+', so "+5" is stripped to "5"; "+-5" is kept and yields 0.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

std::string PathText(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

}  // namespace hya::config
