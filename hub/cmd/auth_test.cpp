/*
 * Tests the authenticator on the built-in policies, case by case, and checks that generated
 * passwords are distinct and URL-safe.
 */
#include "cmd/auth.hpp"

#include <gtest/gtest.h>

#include "cmd/hub_config.hpp"
#include "encoding/config/config.hpp"

namespace hya::cmd {
namespace {

TEST(Authenticator, PasswordsAndPolicyNamesAreCheckedTogether) {
  Config cfg;
  ASSERT_FALSE(config::Load(kBuiltinConfig, cfg));
  // The hub gives a policy without a User its own name as user, so "hya" and "sim" are here users
  // of those names.
  for (auto& [name, p] : cfg.Hub.Policies)
    if (p->User.empty()) p->User = name;
  Authenticator auth({{"none", "anon"}, {"hya", "pw-hya"}, {"hub", "pw-hub"}}, cfg.Hub.Policies);
  struct Case {
    std::string id, user, password;
    bool admitted, clean;
  };
  // Each case gives the expected admission and, when admitted, the clean flag; lookups are exact,
  // so "hyax" and "" find no policy.
  const Case cases[] = {
      {"hya", "hya", "pw-hya", true, false},
      {"hya:12", "hya", "pw-hya", true, true},
      {"cli:7", "none", "anon", true, true},
      {"cli", "none", "anon", true, false},
      {"bridge", "hub", "pw-hub", true, false},
      {"bridge", "none", "anon", false, false},  // the policy wants the user "hub"
      {"hya", "hya", "pw-hyaX", false, false},
      {"hya", "hya", "", false, false},
      {"hya", "stranger", "pw-hya", false, false},
      {"nosuch", "hya", "pw-hya", false, false},
      {"hyax", "hya", "pw-hya", false, false},
      {"", "hya", "pw-hya", false, false},
  };
  for (const auto& c : cases) {
    mqttio::Config s{.ClientId = c.id, .User = c.user, .Password = c.password};
    auto p = auth(s);
    EXPECT_EQ(p.has_value(), c.admitted) << c.id << "/" << c.user;
    if (!p) EXPECT_EQ(p.error(), ErrAccessDenied);
    else EXPECT_EQ(s.Clean, c.clean) << c.id;
  }
}

TEST(Authenticator, PasswordsAreFreshAndUrlSafe) {
  auto a = NewPassword(), b = NewPassword();
  ASSERT_TRUE(a && b);
  // A 16-byte UUID is 128 bits; at six bits per Base64 character that needs 21.3, so 22 characters
  // without padding.
  EXPECT_EQ(a->size(), 22u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
}

}  // namespace
}  // namespace hya::cmd
