/*
 * Admits a connecting client only when its password matches the stored one for its user and the
 * policy named by its client id, up to any colon, belongs to that same user; any failure is
 * ErrAccessDenied.
 */
#include "cmd/auth.hpp"

#include <cstdlib>

#include <openssl/crypto.h>

#include "uuid/uuid.hpp"

namespace hya::cmd {

std::string AnonymousPassword() {
  const char* set = std::getenv("HYA_ANONYMOUS_PASSWORD");
  // An unset or empty variable both fall back to "anon".
  return set && *set ? set : "anon";
}

Result<std::string> NewPassword() {
  auto id = uuid::New();
  if (!id) return std::unexpected(id.error());
  return uuid::Base64(*id);
}

namespace {

// Sizes are compared first because CRYPTO_memcmp reads a.size() bytes of both; its time does not
// depend on where the texts differ.
bool samePassword(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Result<std::shared_ptr<mqtt::Policy>> Authenticator::operator()(mqttio::Config& settings) const {
  auto pw = passwords_.find(settings.User);
  if (pw == passwords_.end() || !samePassword(pw->second, settings.Password)) return std::unexpected(ErrAccessDenied);
  const auto colon = settings.ClientId.find(':');
  if (colon != std::string::npos) settings.Clean = true;
  // For "hya:12" the policy "hya" is looked up; with no colon, npos makes substr take the whole
  // id.
  auto policy = policies_.find(settings.ClientId.substr(0, colon));
  if (policy == policies_.end() || policy->second->User != settings.User) return std::unexpected(ErrAccessDenied);
  return policy->second;
}

}  // namespace hya::cmd
