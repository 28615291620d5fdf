// Base64 in its standard form (RFC 4648 section 4, padded) and its URL-safe
// form without padding (section 5).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hya::base64 {

std::string StdEncode(std::string_view bytes);
std::string RawUrlEncode(std::string_view bytes);
// nullopt when text is not padded standard Base64.
std::optional<std::string> StdDecode(std::string_view text);

}  // namespace hya::base64
