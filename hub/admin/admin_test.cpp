#include "admin/admin.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace hya::admin {
namespace {

namespace fs = std::filesystem;

class SetupTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) { return tmp_.Write(name, text); }
  testing::TempDir tmp_{"admin_test"};
  fs::path dir_ = tmp_.path;
};

constexpr std::string_view kBuiltin = R"({"Hub":{"Addr":"builtin"}})";

TEST_F(SetupTest, NoPathUsesTheBuiltInSettings) {
  auto h = admin::Setup("", kBuiltin);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->ConfigOps.Secfile, "<builtin>");
  EXPECT_EQ(h->ConfigSec, kBuiltin);
  ASSERT_TRUE(h->RootCAs);
  EXPECT_GT(h->RootCAs->Size(), 0u);  // the system's trust store
}

TEST_F(SetupTest, SecfileSelectsWhereTheHubConfigurationIs) {
  std::string sec = Write("sec.json", R"({"Hub":{"Addr":"file"}})");
  std::string same = R"({
    // one file holds both
    "Secfile": "", "RootCAFiles": ["/a", "/b"], "Logstderr": true,
    "Hub": {"Addr": "inline"},
  })";
  struct Case {
    std::string ops, config_sec;
  } cases[] = {
      {R"({"secfile":")" + sec + R"("})", R"({"Hub":{"Addr":"file"}})"},
      {R"({"Secfile":"<builtin>"})", std::string(kBuiltin)},
      {same, same},
  };
  for (const auto& c : cases) {
    auto h = admin::Setup(Write("ops.json", c.ops), kBuiltin);
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ(h->ConfigSec, c.config_sec);
  }
  auto h = admin::Setup(Write("ops.json", same), kBuiltin);
  EXPECT_EQ(h->ConfigOps.RootCAFiles, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(h->ConfigOps.Logstderr);
}

TEST_F(SetupTest, UnreadableFilesAndBadTextAreReturned) {
  std::string missing = (dir_ / "missing.json").string();
  auto no_ops = admin::Setup(missing, kBuiltin);
  ASSERT_FALSE(no_ops);
  EXPECT_EQ(no_ops.error().Text(), "open " + missing + ": No such file or directory");

  auto no_sec = admin::Setup(Write("ops.json", R"({"Secfile":")" + missing + R"("})"), kBuiltin);
  ASSERT_FALSE(no_sec);
  EXPECT_EQ(no_sec.error().Text(), "open " + missing + ": No such file or directory");

  auto a_dir = admin::Setup(dir_.string(), kBuiltin);
  ASSERT_FALSE(a_dir);
  EXPECT_EQ(a_dir.error().Text(), "read " + dir_.string() + ": Is a directory");

  auto bad = admin::Setup(Write("ops.json", R"({"Secfile":)"), kBuiltin);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "json: unexpected end of JSON input");
}

TEST_F(SetupTest, RootPoolComesFromTheSystemTrustStore) {
  std::string bundle = Write("bundle.pem", "");
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  auto h = admin::Setup("", kBuiltin);
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->RootCAs->Size(), 0u);
}

}  // namespace
}  // namespace hya::admin
