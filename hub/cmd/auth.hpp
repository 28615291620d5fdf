// Who may connect to the hub's broker: a password per user, generated at
// start-up, and the policy named by the first part of the client id.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "net/mqtt/mqttio/mqttio.hpp"
#include "net/mqtt/policy.hpp"

namespace hya::cmd {

// The user the diagnostic client connects as, and its password, shared by the
// hub and the cli command. Overridden by HYA_ANONYMOUS_PASSWORD.
inline constexpr std::string_view kAnonymousUser = "none";
std::string AnonymousPassword();

inline const Error ErrAccessDenied = Error::New("hub: access denied: invalid credentials");

// A fresh password: a random UUID in unpadded URL-safe Base64.
Result<std::string> NewPassword();

class Authenticator {
 public:
  Authenticator(std::map<std::string, std::string> passwords, std::map<std::string, std::shared_ptr<mqtt::Policy>> policies)
      : passwords_(std::move(passwords)), policies_(std::move(policies)) {}
  // The policy for a connecting client; a client id with a ":" gets a clean session.
  Result<std::shared_ptr<mqtt::Policy>> operator()(mqttio::Config& settings) const;

 private:
  std::map<std::string, std::string> passwords_;
  std::map<std::string, std::shared_ptr<mqtt::Policy>> policies_;
};

}  // namespace hya::cmd
