/*
 * Tests the notifier's entry points: choosing the mode from the arguments and the exit status from
 * a code, parsing resource modules and choosing their language, the per-session single-instance
 * socket, and the user's toast shortcut. The singleton and shortcut tests point XDG_RUNTIME_DIR,
 * XDG_SESSION_ID and XDG_DATA_HOME at temporary folders and unset them again at the end.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <cstring>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "apps/notifier/common/debug_trace.hpp"
#include "apps/notifier/common/resources.hpp"
#include "apps/notifier/common/test/trace_capture.hpp"
#include "apps/notifier/modes.hpp"
#include "apps/notifier/service/toast_shortcut.hpp"
#include "apps/notifier/tray/singleton.hpp"
#include "hub/testing/temp_dir.hpp"

namespace hya::notifier {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using hya::testing::TempDir;

// Only a single argument equal to a mode word selects that mode; any other argument list,
// including two words or a changed case, gives Tray. The exit status keeps a code up to 255, and
// 1060 becomes 255.
TEST(Modes, OnlyOneExactWordIsAMode) {
  struct Case {
    std::vector<std::string_view> args;
    Mode want;
  } cases[] = {
      {{"-service"}, Mode::Service},
      {{"-install"}, Mode::Install},
      {{"-delete"}, Mode::Delete},
      {{"-dbgsvc"}, Mode::DebugService},
      {{"-unregwsc"}, Mode::UnregisterSecurityCenter},
      {{"-addmetrosc"}, Mode::AddToastShortcut},
      {{}, Mode::Tray},
      {{""}, Mode::Tray},
      {{"-Service"}, Mode::Tray},
      {{"-service "}, Mode::Tray},
      {{" -service"}, Mode::Tray},
      {{"-service", "-service"}, Mode::Tray},
      {{"-dbgsvc", "x"}, Mode::Tray},
      {{"service"}, Mode::Tray},
      {{"-h"}, Mode::Help},
      {{"--help"}, Mode::Help},
      {{"--help", "-service"}, Mode::Tray},
      {{"-H"}, Mode::Tray},
      {{"-help"}, Mode::Tray},
  };
  for (const auto& c : cases) EXPECT_EQ(ModeOf(c.args), c.want) << (c.args.empty() ? "(none)" : c.args[0]);
  EXPECT_EQ(ExitStatusOf(0), 0);
  EXPECT_EQ(ExitStatusOf(231), 231);
  EXPECT_EQ(ExitStatusOf(1060), 255);
}

TEST(Resources, ModuleTextsAndMalformedLines) {
  auto module = ResourceModule::Parse(
      "# comment\n"
      "\n"
      "192=S192(%s,%d)\n"
      "198 = detect\n"
      "130=line one\\nline two\\\\\r\n"
      "dialog.129=Halyard\n"
      "dialog.129.1017=Status\n"
      "menu.201.32780=Exit\n"
      "211=a=b\n");
  ASSERT_TRUE(module);
  EXPECT_EQ(module->String(192), "S192(%s,%d)");
  EXPECT_EQ(module->FormatString(192, *module->String(198), 10), "S192( detect,10)");
  // An int given for %s cannot be formatted, so no text is returned.
  EXPECT_EQ(module->FormatString(192, 10, 10), std::nullopt);  // cannot be formatted
  EXPECT_EQ(module->String(130), "line one\nline two\\");
  EXPECT_EQ(module->String(211), "a=b");
  EXPECT_EQ(module->String(999), std::nullopt);
  EXPECT_EQ(module->Label("menu.201.32780"), "Exit");
  EXPECT_TRUE(module->HasDialog(129));
  EXPECT_FALSE(module->HasDialog(12));
  // Only an existing "dialog.<n>" key makes HasDialog true; 12 and 204 have none.
  EXPECT_FALSE(module->HasDialog(204));

  // Each bad line follows a good one, so one bad line must fail the whole module with
  // kErrorInvalidData.
  for (std::string_view bad : {"no equals sign\n", "abc=letters\n", "dialog.x.1=t\n", "menu.201=t\n",
                               "1=bad escape \\q\n", "1=ends in \\\n", "=empty key\n"}) {
    auto parsed = ResourceModule::Parse(std::string("1=fine\n") + std::string(bad));
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error(), platform::kErrorInvalidData);
  }
  EXPECT_EQ(ResourceModule::Load("/nonexistent/notifier.mui").error(), platform::kErrorFileNotFound);
}

TEST(Resources, LanguageChoice) {
  // Per the cases, candidates are listed without duplicates and without a zero language, and the
  // en-US folder always comes last as a fallback.
  struct Case {
    LanguageChoice in;
    std::vector<std::string> list;
    std::vector<std::string> folders;  // of the module candidates
  } cases[] = {
      // the registry's language first, then the user's, then the system's
      {{0x0407, 0x0409, 0x0411}, {"0411", "0407", "0409"}, {"ja-JP", "de-DE", "en-US"}},
      // LangID equal to the user's: the user's and the system's only
      {{0x0407, 0x040C, 0x0407}, {"0407", "040c"}, {"de-DE", "fr-FR", "en-US"}},
      {{0x0407, 0x0407, 0}, {"0407"}, {"de-DE", "en-US"}},
      // Hong Kong gets Taiwan's resources whatever the registry says
      {{0x0C04, 0x0409, 0x0411}, {"0404", "0c04", "0409"}, {"zh-TW", "zh-HK", "en-US"}},
      {{0x0C04, 0x0C04, 0}, {"0404", "0c04"}, {"zh-TW", "zh-HK", "en-US"}},
  };
  for (const auto& c : cases) {
    LanguageChoice choice = ApplyHongKongRule(c.in);
    EXPECT_EQ(PreferredLanguageList(choice), c.list);
    std::vector<std::string> folders;
    // Keeps only the folder name of each candidate path under "/r", for example "de-DE".
    for (const auto& path : ModuleCandidates(choice, "/r")) folders.push_back(fs::path(path).parent_path().filename());
    EXPECT_EQ(folders, c.folders);
  }
  // The territory decides the language, the codeset and the "@" modifier are ignored, and C or an
  // empty locale gives 0x0409.
  EXPECT_EQ(LangIdOfPosixLocale("zh_HK.UTF-8"), 0x0C04);
  EXPECT_EQ(LangIdOfPosixLocale("de_DE@euro"), 0x0407);
  EXPECT_EQ(LangIdOfPosixLocale("C.UTF-8"), 0x0409);
  EXPECT_EQ(LangIdOfPosixLocale(""), 0x0409);
}

// Counts the balloons the first instance shows when another one starts; each of them must be
// forced.
class Target : public RunningBalloonTarget {
 public:
  void ShowRunningAgentBalloon(bool forced) override {
    EXPECT_TRUE(forced);
    ++shown;
  }
  std::atomic<int> shown{0};
};

TEST(Singleton, ASecondInstanceSignalsTheFirstAndAStaleSocketIsReplaced) {
  TempDir runtime("notifier-singleton");
  setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
  setenv("XDG_SESSION_ID", "s7", 1);
  CurrentMainDialog current;
  Target target;
  // Published so that the first Singleton can reach a main dialog when it is signalled.
  current.Publish(&target);
  {
    Singleton first(current);
    ASSERT_TRUE(first.CheckSingletonNotifier());
    // The one socket, and no start lock left beside it.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(runtime.path.string() + "/hya")) {
      ++files;
      EXPECT_TRUE(entry.is_socket()) << entry.path();
      EXPECT_TRUE(entry.path().filename().string().starts_with(kSingletonPrefix));
      EXPECT_TRUE(entry.path().filename().string().ends_with("@s7"));
    }
    EXPECT_EQ(files, 1);
    for (int i = 0; i < 2; ++i) {
      // Each second instance must fail the check and signal the first one, so two rounds should
      // give two balloons.
      Singleton second(current);
      EXPECT_FALSE(second.CheckSingletonNotifier());
    }
    // The signal is handled on another thread, so the test waits up to 2 s for both balloons.
    for (int i = 0; i < 200 && target.shown < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(target.shown, 2);

    setenv("XDG_SESSION_ID", "s8", 1);  // another session runs its own
    Singleton other_session(current);
    EXPECT_TRUE(other_session.CheckSingletonNotifier());
    setenv("XDG_SESSION_ID", "s7", 1);
  }
  // Gone with its owner, lock files too; a socket left by one that died is replaced.
  std::string stale;
  // Destroying every Singleton must remove its socket, so the folder is empty here.
  EXPECT_TRUE(fs::is_empty(runtime.path.string() + "/hya"));
  {
    std::string user = getpwuid(geteuid())->pw_name;
    // The stale socket's name is the prefix, the user name, "@" and the session id.
    stale = runtime.path.string() + "/hya/" + std::string(kSingletonPrefix) + user + "@s7";
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, stale.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The bound socket file stays with no reader, so the next instance must find no live owner,
    // replace the file and win.
    close(fd);  // the socket file stays, nobody reads it
    Singleton again(current);
    ASSERT_TRUE(again.CheckSingletonNotifier());
    Singleton late(current);
    // Now the new instance is the live owner, so another one fails.
    EXPECT_FALSE(late.CheckSingletonNotifier());
  }
  current.Clear();
  unsetenv("XDG_SESSION_ID");
  unsetenv("XDG_RUNTIME_DIR");
}

TEST(ToastShortcut, TheEntryIsMadeOnceAndQuotesItsPath) {
  TempDir data("notifier-shortcut");
  setenv("XDG_DATA_HOME", data.path.c_str(), 1);
  auto path = UserToastShortcutPath();
  ASSERT_EQ(path, data.path.string() + "/applications/Quillon.Halyard.Notifier.desktop");
  ASSERT_EQ(AddUserToastShortcut(), 0u);
  std::ifstream in(*path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("Exec=\"/"), std::string::npos);
  // Overwritten with "kept" to show that the second run leaves an existing entry alone.
  std::ofstream(*path) << "kept";
  ASSERT_EQ(AddUserToastShortcut(), 0u);  // a second run changes nothing
  std::ifstream again(*path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), "kept");
  unsetenv("XDG_DATA_HOME");

  // In the expected Exec= value, the space stays as it is, $ and " each get two backslashes, % is
  // doubled, and the backslash becomes four.
  EXPECT_EQ(DesktopEntryText("/opt/a b/$x\"%\\n"),
            std::optional<std::string>("[Desktop Entry]\nType=Application\nVersion=1.0\nName=Halyard Notifier\n"
                                       "Exec=\"/opt/a b/\\\\$x\\\\\"%%\\\\\\\\n\"\nNoDisplay=true\n"
                                       "X-GNOME-UsesNotifications=true\n"));
  // The newline is refused, so no second Exec= key can be slipped into the entry.
  EXPECT_EQ(DesktopEntryText("/opt/bad\nExec=evil"), std::nullopt);
}

}  // namespace
}  // namespace hya::notifier
