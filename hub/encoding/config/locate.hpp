// Where in a configuration text something is, as its errors and warnings say:
// "<file>:<line>:<column>".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace hya::config {

// The offset of the value at path (member names, list positions as decimal
// numbers) in configuration text, members matched as the decoder matches
// them; where the path cannot be followed, the offset of the deepest value
// found on the way. The text is one that parsed.
std::size_t ValueOffset(std::string_view text, const std::vector<std::string>& path);

// "<name>:<line>:<column>" of offset in text, both counted from 1, the column in bytes.
std::string Where(std::string_view name, std::string_view text, std::size_t offset);

// The name among names that key is a likely misspelling of, or "" when none is close.
std::string_view Closest(std::string_view key, const std::vector<std::string_view>& names);

}  // namespace hya::config
