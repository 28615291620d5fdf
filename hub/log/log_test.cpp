#include "log/log.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace hya::log {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  std::string Read(const std::string& name) { return tmp_.Read(name); }
  hya::testing::TempDir tmp_{"log_test"};
  fs::path dir_ = tmp_.path;
};

TEST_F(Files, RotationKeepsThreeFilesAndStartsANewZero) {
  auto r = Rotator::Open((dir_ / "app").string(), 0644);
  ASSERT_TRUE(r) << r.error().Text();
  const std::string block(100'000, 'a');
  for (int i = 0; i < 10; ++i) ASSERT_TRUE((*r)->Write(block));  // exactly 1,000,000 bytes
  EXPECT_FALSE(fs::exists(dir_ / "app-1.log"));
  ASSERT_TRUE((*r)->Write("b"));
  EXPECT_EQ(fs::file_size(dir_ / "app-1.log"), 1'000'000u);
  EXPECT_EQ(Read("app-0.log"), "b");
  // Two more rotations: the oldest is gone, three files remain.
  ASSERT_TRUE((*r)->Write(std::string(1'000'000, 'c')));
  ASSERT_TRUE((*r)->Write("d"));
  EXPECT_EQ(Read("app-2.log"), "b" );
  EXPECT_EQ(fs::file_size(dir_ / "app-1.log"), 1'000'000u);
  EXPECT_EQ(Read("app-0.log"), "d");
  EXPECT_FALSE(fs::exists(dir_ / "app-3.log"));
  EXPECT_FALSE((*r)->Close());
  EXPECT_EQ((*r)->Write("x").error().Text(), (dir_ / "app").string() + ": is not open");
}

TEST_F(Files, ReopeningAppendsAndAMissingFolderFails) {
  {
    auto r = Rotator::Open((dir_ / "keep").string(), 0644);
    ASSERT_TRUE((*r)->Write("first\n"));
  }
  auto again = Rotator::Open((dir_ / "keep").string(), 0644);
  ASSERT_TRUE((*again)->Write("second\n"));
  EXPECT_EQ(Read("keep-0.log"), "first\nsecond\n");
  EXPECT_FALSE(Rotator::Open((dir_ / "missing" / "x").string(), 0644));

  // A file 0 that survives a failed rename is appended to, not overwritten.
  auto r = Rotator::Open((dir_ / "stuck").string(), 0644);
  ASSERT_TRUE((*r)->Write("old\n"));
  // Folders in the way: neither 1 to 2 nor 0 to 1 can be renamed.
  for (const char* d : {"stuck-1.log", "stuck-2.log"}) fs::create_directories(dir_ / d / "x");
  ASSERT_TRUE((*r)->Write(std::string(1'000'000, 'n')));
  EXPECT_EQ(Read("stuck-0.log").substr(0, 4), "old\n");

  auto empty = fs::current_path();
  fs::current_path(dir_);
  auto base = Rotator::Open("", 0644);
  fs::current_path(empty);
  ASSERT_TRUE(base);
  EXPECT_EQ((*base)->Path, "log");
  EXPECT_TRUE(fs::exists(dir_ / "log-0.log"));
}

class Capture final : public Writer {
 public:
  Result<std::size_t> Write(std::string_view b) override {
    calls.emplace_back(b);
    return b.size();
  }
  std::vector<std::string> calls;
};

TEST(Logger, OneWritePerLineToEveryWriter) {
  auto a = std::make_shared<Capture>(), b = std::make_shared<Capture>();
  Logger l({a, nullptr, b});
  l.Logf(" 1a2b:1a2b:0c3d [run] ", "starting {}", "v1");
  ASSERT_EQ(a->calls.size(), 1u);
  EXPECT_EQ(a->calls, b->calls);
  std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ 1a2b:1a2b:0c3d \[run\] starting v1\n)");
  EXPECT_TRUE(std::regex_match(a->calls[0], form)) << a->calls[0];
  EXPECT_EQ(MultiWriter({a}), a);
}

}  // namespace
}  // namespace hya::log
