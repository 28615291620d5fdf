/*
 * Tests the owner-only guard, the crash handler and strcpy_safe. The crash handler ends its
 * process, so those cases run in death-test children and the parent reads the report after the
 * child died. ModeOf gives the permission bits without following links, and 0xffff for a path it
 * cannot stat.
 */
#include "core/system.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace HyaCore {
namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path = fs::temp_directory_path() / ("system_test-" + std::to_string(getpid()));
  Folder() { fs::create_directories(path); }
  ~Folder() { fs::remove_all(path); }
};

unsigned ModeOf(const fs::path& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffff;
}

TEST(Secure, MakesFilesAndFoldersOwnerOnlyWithoutFollowingLinks) {
  Folder f;
  fs::create_directories(f.path / "work/sub");
  std::ofstream(f.path / "work/sub/file");
  std::ofstream(f.path / "outside");
  // Group and others bits are set on each path so that the guard has something to clear.
  chmod((f.path / "work").c_str(), 0755);
  chmod((f.path / "work/sub").c_str(), 0775);
  // With 0744 the owner's execute bit shows that the guard keeps the owner's own bits.
  chmod((f.path / "work/sub/file").c_str(), 0744);
  chmod((f.path / "outside").c_str(), 0644);
  // A link inside the tree points to a file outside it, so following links would change "outside".
  fs::create_symlink(f.path / "outside", f.path / "work/link");

  EXPECT_FALSE(IsSecuredFileOrDirectory(wxString((f.path / "work").string())));
  EXPECT_TRUE(SecureFileOrDirectory(wxString((f.path / "work").string()), false));
  EXPECT_TRUE(IsSecuredFileOrDirectory(wxString((f.path / "work").string())));
  EXPECT_EQ(ModeOf(f.path / "work"), 0700u);
  EXPECT_EQ(ModeOf(f.path / "work/sub"), 0775u);  // not recursive
  EXPECT_TRUE(SecureFileOrDirectory(wxString((f.path / "work").string()), true));
  EXPECT_EQ(ModeOf(f.path / "work/sub"), 0700u);
  // (0744 & 0700) | 0600 gives 0700.
  EXPECT_EQ(ModeOf(f.path / "work/sub/file"), 0700u);  // the owner keeps what it had
  EXPECT_EQ(ModeOf(f.path / "outside"), 0644u);         // the link was not followed
  // The O_NOFOLLOW open fails on the link itself, so securing it directly returns false.
  EXPECT_FALSE(SecureFileOrDirectory(wxString((f.path / "work/link").string()), false));
  EXPECT_FALSE(IsSecuredFileOrDirectory(wxString((f.path / "missing").string())));
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fault itself, which no sanitizer may catch first.
__attribute__((no_sanitize("undefined"))) void Crash() {
  // volatile keeps the compiler from removing the null store.
  volatile int* p = nullptr;
  *p = 1;
}

TEST(CrashHandler, AFaultWritesTheReportAndStillKillsTheProcess) {
  // A fresh process per case, in which a sanitizer leaves the fatal signals to us.
  // The child runs this body again: it takes the parent's folder from the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Keeps an address sanitizer from taking SIGSEGV and SIGABRT before the handler does.
  setenv("ASAN_OPTIONS", "handle_segv=0:handle_abort=0:detect_leaks=0", 1);
  std::optional<Folder> f;
  // Only the parent finds the variable unset, so only it makes the folder. The child inherits the
  // variable and writes into the parent's folder.
  if (!std::getenv("SYSTEM_TEST_DUMP")) {
    f.emplace();
    setenv("SYSTEM_TEST_DUMP", (f->path / "hy_agent.mdmp").c_str(), 1);
  }
  fs::path dump = std::getenv("SYSTEM_TEST_DUMP");
  EXPECT_EXIT(
      {
        InitCrashHandler(wxString(dump.string()), "hy_agent", false);
        Crash();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  std::string report = ReadFile(dump);
  EXPECT_NE(report.find("hy_agent crashed: signal 11 (SIGSEGV)"), std::string::npos) << report;
  // A store through a null pointer gives si_addr 0, which WriteNumber prints as "0".
  EXPECT_NE(report.find("address 0x0\n"), std::string::npos) << report;
  EXPECT_NE(report.find("backtrace:\n"), std::string::npos) << report;
  // "[stack]" is the label /proc/self/maps gives the main stack.
  EXPECT_NE(report.find("[stack]"), std::string::npos) << report;  // from the memory map

  fs::remove(dump);
  EXPECT_EXIT(
      {
        InitCrashHandler(wxString(dump.string()), "hy_agent", false);
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  // abort sends SIGABRT with a non-positive si_code, so the handler raises it again after writing.
  EXPECT_NE(ReadFile(dump).find("signal 6 (SIGABRT)"), std::string::npos);

  fs::remove(dump);
  EXPECT_EXIT(
      {
        InitCrashHandler(wxString(dump.string()), "hy_agent", false);
        RemoveCrashHandler();
        Crash();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  // With the handler removed, nothing writes a report before the default action.
  EXPECT_FALSE(fs::exists(dump));
  // Cleared so that a later run of this test in the parent makes a fresh folder.
  unsetenv("SYSTEM_TEST_DUMP");
}

TEST(CrashHandler, AFullDumpLiftsTheCoreLimitToItsHardLimit) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &limit), 0);
  // A soft limit cannot be raised above a hard limit of 0, so nothing could be observed.
  if (limit.rlim_max == 0) GTEST_SKIP() << "the hard core limit is 0 here";
  // In a child: lower the soft limit, then see which mode lifts it.
  for (bool full : {false, true}) {
    // The child exits 1 when the soft limit equals the hard limit afterwards. Only full mode
    // should lift it from 0, so false expects 0 and true expects 1.
    EXPECT_EXIT(
        {
          rlimit l{};
          getrlimit(RLIMIT_CORE, &l);
          l.rlim_cur = 0;
          setrlimit(RLIMIT_CORE, &l);
          InitCrashHandler("/dev/null", "hy_agent", full);
          getrlimit(RLIMIT_CORE, &l);
          std::exit(l.rlim_cur == l.rlim_max ? 1 : 0);
        },
        ::testing::ExitedWithCode(full ? 1 : 0), "")
        << full;
  }
}

TEST(Helpers, StrcpySafeAlwaysEndsTheText) {
  char buf[4];
  EXPECT_TRUE(strcpy_safe(buf, sizeof buf, "abc"));
  EXPECT_STREQ(buf, "abc");
  EXPECT_FALSE(strcpy_safe(buf, sizeof buf, "abcdef"));
  EXPECT_STREQ(buf, "abc");
  // A null source counts as empty text, which fits whole, so the result is true.
  EXPECT_TRUE(strcpy_safe(buf, sizeof buf, nullptr));
  EXPECT_STREQ(buf, "");
}

}  // namespace
}  // namespace HyaCore
