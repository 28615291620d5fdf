/*
 * Tests Setup and ReadFile on files written into a temporary folder through testing::TempDir. The
 * tests cover where the hub configuration text comes from for each Secfile value, and the exact
 * error texts for missing files, folders and bad JSON. They also check that FIFOs, devices and
 * files over kMaxFileSize are refused without blocking, and that the root pool follows the system
 * trust store.
 */
#include "admin/admin.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace hya::admin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SetupTest : public ::testing::Test {
 protected:
  // Returns the full path of the written file, ready to pass to Setup.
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
  // The text holds a comment and a trailing comma, which the decoder is expected to accept.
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

  const std::string ops = Write("ops.json", R"({"Secfile":)");
  auto bad = admin::Setup(ops, kBuiltin);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), ops + ":1:12: json: unexpected end of JSON input");
}

// Whatever a name points at, reading it neither blocks nor takes more than the limit.
TEST_F(SetupTest, OnlyRegularFilesUpToTheLimitAreRead) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = (dir_ / "large.json").string();
  // One byte over the limit; resize_file pads the file with zero bytes.
  fs::resize_file(Write("large.json", "{}"), kMaxFileSize + 1);
  const std::string limit = (dir_ / "limit.json").string();
  // Exactly at the limit, which must still be read whole.
  fs::resize_file(Write("limit.json", ""), kMaxFileSize);
  struct Case {
    std::string path, error;
  } cases[] = {
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {fifo, "read " + fifo + ": not a regular file"},
      {dir_.string(), "read " + dir_.string() + ": Is a directory"},
      {large, "read " + large + ": too large (16777217 bytes, at most 16777216)"},
      {limit, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Run on its own thread with a five-second wait, so a blocking open fails the test instead of
    // hanging it.
    auto read = std::async(std::launch::async, [&] { return ReadFile(c.path); });
    if (read.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "reading blocked";
      int w = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);  // lets a blocked open of the FIFO go
      read.wait();
      if (w >= 0) ::close(w);
      continue;
    }
    auto text = read.get();
    if (c.error.empty()) {
      ASSERT_TRUE(text) << text.error().Text();
      EXPECT_EQ(text->size(), kMaxFileSize);
      continue;
    }
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().Text(), c.error);
    // Named as the hub configuration, each is refused by Setup the same way.
    auto h = admin::Setup(Write("ops.json", R"({"Secfile":")" + c.path + R"("})"), kBuiltin);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(), c.error);
  }
}

TEST_F(SetupTest, RootPoolComesFromTheSystemTrustStore) {
  std::string bundle = Write("bundle.pem", "");
  // Points the trust store at an empty bundle, so a pool of size 0 shows that the pool comes from
  // that store. The variable is cleared before the ASSERT can end the test.
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  auto h = admin::Setup("", kBuiltin);
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->RootCAs->Size(), 0u);
}

}  // namespace
}  // namespace hya::admin
