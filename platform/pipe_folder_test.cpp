/*
 * Tests that each folder kind reads only its own variables, with HYA_PIPE_DIR and XDG_RUNTIME_DIR
 * set, empty or unset. Also tests MakePrivateFolder on a new folder, an existing one, a file, a
 * symlink, a group-writable folder and a missing parent.
 */
#include "platform/pipe_folder.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/testing/pipe_dir_fixture.hpp"

namespace hya::platform {
namespace {

namespace fs = std::filesystem;

// Sets or unsets a variable for the scope, putting back what was there.
class ScopedVariable {
 public:
  // The old value is copied into a string before setenv, which may invalidate the pointer that
  // getenv returned.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedVariable() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // A name that is only pointed at, so it must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PipeFolder, EachKindReadsItsOwnVariables) {
  const std::string user_tmp = "/tmp/hya-" + std::to_string(geteuid());
  const std::string own_default = geteuid() == 0 ? "/run/hya" : user_tmp;
  // Root's Own folder ignores XDG_RUNTIME_DIR.
  const std::string own_runtime = geteuid() == 0 ? "/run/hya" : "/run/user/7/hya";
  struct Case {
    PipeFolder folder;
    const char* pipe_dir;
    const char* runtime;
    std::string path;
  } const cases[] = {
      {PipeFolder::Own, "/p", "/run/user/7", "/p"},
      {PipeFolder::Own, nullptr, "/run/user/7", own_runtime},
      {PipeFolder::Own, "", nullptr, own_default},
      {PipeFolder::Service, "/p", "/run/user/7", "/p"},
      {PipeFolder::Service, nullptr, "/run/user/7", "/run/hya"},
      {PipeFolder::Service, "", "", "/run/hya"},
      {PipeFolder::User, "/p", "/run/user/7", "/run/user/7/hya"},
      {PipeFolder::User, "/p", nullptr, user_tmp},
      {PipeFolder::User, nullptr, "", user_tmp},
  };
  for (const Case& c : cases) {
    // Both variables are put back at the end of each iteration, so each case starts from the
    // environment the test began with.
    ScopedVariable pipe_dir("HYA_PIPE_DIR", c.pipe_dir);
    ScopedVariable runtime("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(PipeFolderPath(c.folder), c.path)
        << static_cast<int>(c.folder) << " " << (c.pipe_dir ? c.pipe_dir : "-") << " " << (c.runtime ? c.runtime : "-");
  }
}

class PrivateFolder : public testing::PipeDirFixture {};

TEST_F(PrivateFolder, AMissingFolderIsMadeAndOnlyAPrivateFolderOfOursPasses) {
  const std::string made = Path("made");
  EXPECT_EQ(MakePrivateFolder(made), 0);
  struct stat st;
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call finds the folder already there and still returns 0.
  EXPECT_EQ(MakePrivateFolder(made), 0);  // there already

  std::ofstream(Path("file")) << "x";
  EXPECT_EQ(MakePrivateFolder(Path("file")), ENOTDIR);
  fs::create_directory_symlink(made, Path("link"));
  EXPECT_EQ(MakePrivateFolder(Path("link")), ENOTDIR);  // a link is not followed
  ASSERT_EQ(mkdir(Path("shared").c_str(), 0700), 0);
  // The chmod comes after mkdir because the umask may strip group write from the mkdir mode.
  ASSERT_EQ(chmod(Path("shared").c_str(), 0770), 0);
  EXPECT_EQ(MakePrivateFolder(Path("shared")), EPERM);
  // Only the last level is made, so a missing parent gives ENOENT.
  EXPECT_EQ(MakePrivateFolder(Path("missing/below")), ENOENT);
}

}  // namespace
}  // namespace hya::platform
