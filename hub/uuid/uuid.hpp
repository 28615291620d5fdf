// Random (version 4) UUIDs.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "async/error.hpp"

namespace hya::uuid {

struct UUID {
  std::array<std::uint8_t, 16> bytes{};
};

// A random UUID; fails only when the system's random source fails.
Result<UUID> New();
// 36 characters: lowercase hex digits in groups of 8-4-4-4-12.
std::string String(const UUID& u);
// 22 characters: the bytes in URL-safe Base64 without padding.
std::string Base64(const UUID& u);

}  // namespace hya::uuid
