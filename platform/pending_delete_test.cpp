/*
 * Tests the tmpfiles escaping against the expected fields and checks that the code gives an error
 * for an unusable conf path or a path with a line break. When systemd-tmpfiles is installed, the
 * scheduling is also run through it to check that exactly the scheduled files go.
 */
#include "platform/pending_delete.hpp"

#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace hya::platform {
namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path = fs::temp_directory_path() / ("pending_delete_test-" + std::to_string(getpid()));
  Folder() { fs::create_directories(path); }
  ~Folder() { fs::remove_all(path); }
};

// Reads the whole file as raw bytes.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PendingDelete, PathsAreEscapedForTmpfiles) {
  // Raw strings show the bytes as they appear in the file, before systemd-tmpfiles unquotes them.
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/a/bin/hyvp.old", R"("/opt/a/bin/hyvp.old")"},
      {"/a b/c\td", "\"/a b/c\td\""},
      {"/50%/x", R"("/50%%/x")"},
      {"/q\"'/", R"("/q\"\'/")"},
      {"/g*?[a]", R"("/g\\*\\?\\[a]")"},
      {"/b\\s", R"("/b\\\\s")"},
      {"/ü", R"("/ü")"},
      {"/new\nline", ""},
  };
  for (auto [path, want] : cases) EXPECT_EQ(TmpfilesEscape(path), want) << path;
}

TEST(PendingDelete, SystemdTmpfilesDeletesWhatWasScheduledOnce) {
  if (access("/usr/bin/systemd-tmpfiles", X_OK) != 0) GTEST_SKIP() << "systemd-tmpfiles is not installed";
  Folder f;
  const fs::path conf = f.path / "tmpfiles.d" / "pending.conf";
  // The names mix a blank, a tab, '%', both quotes, the glob characters and a backslash.
  const std::vector<fs::path> files = {f.path / "plain.old", f.path / "with blank\t%d 'q\".old", f.path / "g*[a]?\\.old"};
  for (const auto& p : files) std::ofstream(p) << "x";
  // Names the glob characters would match if they were left as they are.
  for (const char* name : {"kept", "gz[a]?\\.old", "g*a?\\.old", "g*[a]z\\.old"}) std::ofstream(f.path / name) << "k";
  // Each path is scheduled twice; the three newlines counted below show that the second round
  // added nothing.
  for (int round = 0; round < 2; ++round)
    for (const auto& p : files) EXPECT_TRUE(ScheduleDeleteAtBoot(p.string(), conf.string()).has_value());
  std::string text = Read(conf);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  std::string cmd = "/usr/bin/systemd-tmpfiles --remove '" + conf.string() + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << text;
  for (const auto& p : files) EXPECT_FALSE(fs::exists(p)) << p;
  // The decoys survive, so the glob characters were taken literally.
  for (const char* name : {"kept", "gz[a]?\\.old", "g*a?\\.old", "g*[a]z\\.old"}) EXPECT_TRUE(fs::exists(f.path / name)) << name;
}

TEST(PendingDelete, AnUnwritableFileOrALineBreakGivesACode) {
  Folder f;
  std::ofstream(f.path / "file") << "";
  auto r = ScheduleDeleteAtBoot("/x", (f.path / "file" / "pending.conf").string());  // a file as the folder
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kErrorPathNotFound);
  // The line break would have added a second line, "r /etc". The call is refused instead, and the
  // conf file that open created stays empty.
  auto broken = ScheduleDeleteAtBoot("/a\nr /etc", (f.path / "pending.conf").string());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), kErrorInvalidName);
  EXPECT_EQ(Read(f.path / "pending.conf"), "");
}

}  // namespace
}  // namespace hya::platform
