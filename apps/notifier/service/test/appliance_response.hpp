// The appliance's side of the notification file, for tests: a response to the
// request whose nonce bytes are key.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace hya::notifier::testing {

inline std::string HmacSha1(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t size = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &size)) {
    ADD_FAILURE() << "HMAC failed";
  }
  return std::string(reinterpret_cast<char*>(out), size);
}

// Type letter, 3 bytes nobody reads, the digest of payload keyed with key, payload.
inline std::string ApplianceResponse(char type, const std::string& key, const std::string& payload) {
  return std::string(1, type) + "xxx" + HmacSha1(key, payload) + payload;
}

}  // namespace hya::notifier::testing
