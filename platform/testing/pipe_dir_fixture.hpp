// A fixture for tests of the pipes: a short pipe folder of the test's own,
// named by HYA_PIPE_DIR while the test runs (socket paths are limited to 107
// bytes), removed with what it holds after the test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace hya::platform::testing {

class PipeDirFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("HYA_PIPE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("HYA_PIPE_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

}  // namespace hya::platform::testing
