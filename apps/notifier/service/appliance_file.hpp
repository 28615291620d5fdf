// ApplianceExchange: the service's side of the notification file that it
// shares with the virtual appliance. Each poll reads what the appliance wrote,
// writes a new 16-byte request at offset 0 (the rest of the file stays), and
// gives the appliance's payload only when it answers the previous request:
//
//   request   0 "Txxx" | 4 nonce | 8 5120 | 12 0x01000000   (little-endian u32)
//   response  0 'R' or 'U' | 1 not read | 4 HMAC-SHA1 of the payload keyed with
//             the 4 nonce bytes of the answered request | 24 payload (JSON, to
//             a NUL or the end)
//
// An exchange owns the request record and its previous copy; it belongs to one
// thread. Nonces come from an injectable source (default: std::rand, seeded by
// the caller) and are kept in 0..32767.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace hya::notifier {

inline constexpr std::size_t kApplianceRequestSize = 16;
inline constexpr std::size_t kApplianceResponseHeaderSize = 24;  // type, 3 unread bytes, digest
inline constexpr std::size_t kApplianceReadLimit = 512000;
inline constexpr std::uint32_t kApplianceNonceRange = 32768;

class ApplianceExchange {
 public:
  using NonceSource = std::function<int()>;
  explicit ApplianceExchange(NonceSource nonces = [] { return std::rand(); });

  // One poll of the file at path: the verified payload (possibly empty), or
  // nothing when the file cannot be opened or holds no valid answer to the
  // previous request. A file that cannot be opened keeps the request as it is.
  std::optional<std::string> GetVirtualAgentStatus(const std::string& path);

 private:
  using Request = std::array<unsigned char, kApplianceRequestSize>;

  void RenewRequest();

  NonceSource nonces_;
  Request request_;
  Request previous_;
};

}  // namespace hya::notifier
