/*
 * Makes random version-4 UUIDs and renders them as text. New fills all 16 bytes from getrandom and
 * then sets the version and variant bits, while String and Base64 format any UUID.
 */
#include "uuid/uuid.hpp"

#include <cerrno>
#include <sys/random.h>

#include "encoding/base64/base64.hpp"

namespace hya::uuid {

Result<UUID> New() {
  UUID u;
  std::size_t got = 0;
  while (got < u.bytes.size()) {
    // getrandom may return fewer bytes than asked or fail with EINTR, so this loops until all 16
    // bytes are filled.
    ssize_t n = getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::Errno("uuid: random source", errno));
    }
    got += static_cast<std::size_t>(n);
  }
  // The high nibble of byte 6 becomes 4 (the version), and the top two bits of byte 8 become 10
  // (the RFC 4122 variant).
  u.bytes[6] = (u.bytes[6] & 0x0F) | 0x40;
  u.bytes[8] = (u.bytes[8] & 0x3F) | 0x80;
  return u;
}

std::string String(const UUID& u) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < u.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[u.bytes[i] >> 4];
    out += hex[u.bytes[i] & 0xF];
  }
  return out;
}

std::string Base64(const UUID& u) {
  return base64::RawUrlEncode(std::string_view(reinterpret_cast<const char*>(u.bytes.data()), u.bytes.size()));
}

}  // namespace hya::uuid
