/*
 * Tests how the folder of the notifier file is found. VolumeRoot picks, from a mount table in the
 * kernel's mountinfo form, the longest mount point holding a path. GetNotificationFilePath uses
 * the common app-data folder unless the user's CreateFileFolder value is set (1 and 7 below; 0
 * counts as unset). When it is set, the function uses a ProgramData folder at the app-data
 * folder's volume root. The fixture points the app-data folder and the registry at a temporary
 * folder through environment variables, and it hands in its own mount table.
 */
#include "apps/notifier/service/notification_path.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "apps/notifier/common/debug_trace.hpp"
#include "apps/notifier/common/test/trace_capture.hpp"
#include "platform/registry.hpp"

namespace hya::notifier {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;

// A mountinfo line whose fifth field is the mount point. The point goes in as written, so callers
// pass its octal escapes, such as \040 for a space, themselves.
std::string MountLine(std::string_view mountPoint) {
  return "36 25 8:1 / " + std::string(mountPoint) + " rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
}

TEST(VolumeRootTest, LongestMountPointHoldingThePath) {
  // The table mixes escaped points with lines that are no mount entry, which VolumeRoot skips.
  const std::string table = MountLine("/") + MountLine("/mnt") + MountLine("/mnt/data") +
                            MountLine("/mnt/my\\040disk") + "garbage\n\n" + MountLine("/mnt/back\\134slash");
  // Each root ends with "/" and escapes are decoded: "/mnt/my\040disk" holds "/mnt/my disk/hya".
  struct Case {
    const char* path;
    std::optional<std::string> root;
  } const cases[] = {
      {"/var/lib/hya", "/"},
      {"/", "/"},
      {"/mnt/data/hya", "/mnt/data/"},
      {"/mnt/data", "/mnt/data/"},
      {"/mnt/database/hya", "/mnt/"},  // a mount point is a whole folder name
      {"/mnt/other", "/mnt/"},
      {"/mnt/my disk/hya", "/mnt/my disk/"},
      {"/mnt/back\\slash", "/mnt/back\\slash/"},
  };
  for (const Case& c : cases) EXPECT_EQ(VolumeRoot(c.path, table), c.root) << c.path;
}

// A root with its trailing "/" may be 249 characters. at248 gives 249 and is kept; at249 gives 250
// and yields no root. With no "/" entry, a path outside every point has none.
TEST(VolumeRootTest, NoHoldingMountOrARootTooLong) {
  const std::string at248 = "/" + std::string(247, 'a');  // 249 with its "/"
  const std::string at249 = "/" + std::string(248, 'b');
  const std::string table = MountLine(at248) + MountLine(at249);
  EXPECT_EQ(VolumeRoot(at248 + "/hya", table), at248 + "/");
  EXPECT_EQ(VolumeRoot(at249 + "/hya", table), std::nullopt);
  EXPECT_EQ(VolumeRoot("/var/lib/hya", table), std::nullopt);  // no "/" in the table
  EXPECT_EQ(VolumeRoot("/var/lib/hya", ""), std::nullopt);
}

TEST(VolumeRootTest, TheProcessTableHoldsTheRootFileSystem) {
  // Reads the running system's own table, which must list "/" at least once.
  auto table = ReadProcessMountTable();
  ASSERT_TRUE(table);
  EXPECT_TRUE(std::ranges::count(MountPoints(*table), "/") >= 1);
  EXPECT_EQ(VolumeRoot("/", *table), "/");
}

// An app-data folder and a registry in a temporary folder; the mount table
// says that folder is a mount point, so "ProgramData" is made inside it.
class NotificationPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/npath-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Canonical, so the paths compared with the table's mount points carry no link, as /tmp may be
    // one.
    dir_ = fs::canonical(tmpl).string();
    appData_ = dir_ + "/volume/appdata";
    fs::create_directories(appData_);
    // GetNotificationFilePath takes the app-data folder and the registry location from these
    // variables.
    setenv("HYA_COMMON_APPDATA", appData_.c_str(), 1);
    setenv("HYA_REGISTRY_DIR", (dir_ + "/registry").c_str(), 1);
    // dir_/volume is a mount point, so the app-data folder's volume root is dir_/volume/.
    mountTable_ = MountLine("/") + MountLine(dir_ + "/volume");
    SetTraceMasks({0xFFFF, 0xFFFFFFFF});
  }
  void TearDown() override {
    SetTraceMasks({});
    unsetenv("HYA_COMMON_APPDATA");
    unsetenv("HYA_REGISTRY_DIR");
    fs::remove_all(dir_);
  }
  void SetFlag(std::optional<std::uint32_t> flag) {
    // With no flag given, the key is created without the value, the second case of the no-flag
    // test.
    auto key = reg::Key::Create(reg::Root::CurrentUser, kNotifierUserKey);
    ASSERT_TRUE(key);
    if (flag) {
      ASSERT_EQ(key->SetDword("CreateFileFolder", *flag), 0u);
    }
  }
  std::optional<std::string> Path() {
    // The mount source reads mountTable_ at each call, so a test may change it between calls.
    return GetNotificationFilePath([this] { return std::optional(mountTable_); });
  }
  bool Traced(const std::string& text) {
    auto lines = log_.Take();
    return std::ranges::any_of(lines, [&](const std::string& line) { return line.starts_with(text + " ("); });
  }

  std::string dir_, appData_, mountTable_;
  testing::TraceCapture log_;
};

TEST_F(NotificationPathTest, WithoutTheFlagTheAppDataFolder) {
  EXPECT_EQ(Path(), appData_);  // no key
  SetFlag(std::nullopt);
  EXPECT_EQ(Path(), appData_);  // no value
  // 0 counts as no flag, and no ProgramData folder is made.
  SetFlag(0);
  EXPECT_EQ(Path(), appData_);
  EXPECT_FALSE(fs::exists(dir_ + "/volume/ProgramData"));
}

TEST_F(NotificationPathTest, WithTheFlagProgramDataAtTheVolumeRoot) {
  // The first call finds the flag and makes ProgramData at the volume root. The second call, with
  // the folder already there, still traces it as created.
  SetFlag(1);
  const std::string programData = dir_ + "/volume/ProgramData";
  EXPECT_EQ(Path(), programData);
  EXPECT_TRUE(fs::is_directory(programData));
  EXPECT_TRUE(Traced("Found valid CreateFileFolder flag, using customerized folder for Notifier file"));
  EXPECT_EQ(Path(), programData);  // already there
  EXPECT_TRUE(Traced("Created " + programData + " as Notifier file folder"));
}

TEST_F(NotificationPathTest, WithTheFlagFailures) {
  SetFlag(7);
  mountTable_.clear();
  EXPECT_EQ(Path(), std::nullopt);  // no volume root

  mountTable_ = MountLine(dir_ + "/volume");
  // A file named ProgramData blocks the folder, and the failure is traced.
  std::ofstream(dir_ + "/volume/ProgramData") << "a file";
  EXPECT_EQ(Path(), std::nullopt);
  EXPECT_TRUE(Traced("Error creating " + dir_ + "/volume/ProgramData folder"));

  // A mount source with no table gives no path.
  EXPECT_EQ(GetNotificationFilePath([] { return std::optional<std::string>(); }), std::nullopt);
}

TEST_F(NotificationPathTest, AMissingAppDataFolderIsAFailure) {
  // Without the app-data folder there is no path, even with no flag set.
  fs::remove(appData_);
  EXPECT_EQ(Path(), std::nullopt);
  EXPECT_TRUE(Traced("Error getting Common AppData Folder"));
}

TEST_F(NotificationPathTest, TheFileIsCreatedEmptyOrTruncated) {
  const std::string file = NotificationFileIn(appData_);
  EXPECT_EQ(file, appData_ + "/hy_notifier.vif");
  std::ofstream(file) << "an old response";
  // A 0600 file comes back empty with mode 0644, a missing file is made empty, and a missing
  // folder fails.
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  ASSERT_TRUE(CreateEmptyNotificationFile(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  fs::remove(file);
  ASSERT_TRUE(CreateEmptyNotificationFile(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_FALSE(CreateEmptyNotificationFile(dir_ + "/no/such/folder/hy_notifier.vif"));
}

}  // namespace
}  // namespace hya::notifier
