/*
 * A byte stays as it is only when it is printable ASCII other than the backslash; any other byte
 * becomes \xNN, and text past kBoundedBytes is cut, its full length appended.
 */
#include "log/bounded.hpp"

namespace hya::log {

namespace {

bool plain(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '\\'; }

}  // namespace

bool IsBoundedAsIs(std::string_view text) {
  if (text.size() > kBoundedBytes) return false;
  for (unsigned char c : text)
    if (!plain(c)) return false;
  return true;
}

void AppendBounded(std::string& out, std::string_view text) {
  const std::string_view kept = text.substr(0, kBoundedBytes);
  for (unsigned char c : kept) {
    if (plain(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out.append("\\x");
    // The high four bits pick the first hex digit and the low four the second: byte 0x1b gives
    // \x1b.
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  if (kept.size() < text.size()) fmt::format_to(std::back_inserter(out), "...({} bytes)", text.size());
}

}  // namespace hya::log
