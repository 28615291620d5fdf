// The tray program's start and end as a user meets them: one per user and
// session, the running balloon, the language module, the close request.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/notifier/test/notifier_fixture.hpp"
#include "platform/registry.hpp"

namespace hya::notifier::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class NotifierTray : public NotifierFixture {
 protected:
  std::size_t Balloons(pid_t pid) const { return Events(pid, "balloon").size(); }
  std::optional<std::uint32_t> NotificationValue() {
    setenv("HYA_REGISTRY_DIR", (Root() + "/registry").c_str(), 1);
    auto key = platform::registry::Key::Open(platform::registry::Root::CurrentUser,
                                             "Software\\Quillon\\Halyard Notifier");
    std::optional<std::uint32_t> value;
    if (key) {
      if (auto v = key->GetDword("Notification")) value = *v;
    }
    unsetenv("HYA_REGISTRY_DIR");
    return value;
  }
};

TEST_F(NotifierTray, ASecondStartEndsWithZeroAndTheFirstShowsItsBalloon) {
  Tray first = StartTray("s1", false);
  pid_t pid = first.pid();
  // The first start for the user shows the running balloon once and marks it shown.
  ASSERT_TRUE(WaitFor(pid, [&](const std::vector<Json>&) { return Balloons(pid) == 1; }));
  for (int i = 0; i < 500 && NotificationValue() != 0x80000003u; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(NotificationValue(), 0x80000003u);  // saved just after the balloon
  auto start = Events(pid, "start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(JsonString(start[0].get(), "session"), "s1");

  Tray second = StartTray("s1", false);
  EXPECT_EQ(second.process->Finish(10s), 0);
  EXPECT_TRUE(WaitFor(pid, [&](const std::vector<Json>&) { return Balloons(pid) == 2; }));

  // Five at once in one session: one stays (the running one); another session runs its own.
  std::vector<Tray> many;
  for (int i = 0; i < 5; ++i) many.push_back(StartTray("s1", false));
  for (auto& t : many) EXPECT_EQ(t.process->Finish(10s), 0);
  EXPECT_TRUE(WaitFor(pid, [&](const std::vector<Json>&) { return Balloons(pid) == 7; }));
  Tray other = StartTray("s2", false);
  EXPECT_TRUE(WaitFor(other.pid(), [&](const std::vector<Json>&) {
    return !Events(other.pid(), "start").empty();
  }));
  EXPECT_EQ(Balloons(other.pid()), 0u);  // shown once per user already

  kill(pid, SIGTERM);
  EXPECT_EQ(first.process->Finish(10s), 0);
  kill(other.pid(), SIGINT);
  EXPECT_EQ(other.process->Finish(10s), 0);
}

TEST_F(NotifierTray, WithoutALanguageModuleTheTrayEndsWithZero) {
  fs::create_directories(Root() + "/empty-resources");
  Tray tray = StartTray("s1", false, {{"HYA_NOTIFIER_RESOURCES", Root() + "/empty-resources"}});
  EXPECT_EQ(tray.process->Finish(10s), 0);
  std::string err = tray.Log();
  EXPECT_NE(err.find("The required resource for running the program is missing. Reinstall the program may resolve "
                     "the issue."),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Failed to create main dialog!"), std::string::npos) << err;
}

TEST_F(NotifierTray, TheLanguageOfTheSessionChoosesTheModule) {
  std::string resources = Root() + "/resources";
  for (const char* locale : {"en-US", "de-DE", "zh-TW"}) {
    fs::create_directories(resources + "/" + locale);
    std::ofstream(resources + "/" + locale + "/notifier.mui")
        << "dialog.129=Main\n129=" << locale << "\n130=running\n";
  }
  struct Case {
    const char* lang;
    const char* want;
  } cases[] = {{"de_DE.UTF-8", "de-DE"}, {"zh_HK.UTF-8", "zh-TW"}, {"fr_FR.UTF-8", "en-US"}};
  int session = 0;
  for (const auto& c : cases) {
    // Each start shows the balloon again: the mark is cleared first.
    fs::remove_all(Root() + "/registry/HKCU/Software/Quillon/Halyard Notifier/.values");
    Tray tray = StartTray("lang" + std::to_string(++session), false,
                          {{"HYA_NOTIFIER_RESOURCES", resources}, {"LANG", c.lang}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}});
    pid_t pid = tray.pid();
    ASSERT_TRUE(WaitFor(pid, [&](const std::vector<Json>&) { return Balloons(pid) == 1; })) << c.lang;
    EXPECT_EQ(JsonString(Events(pid, "balloon")[0].get(), "title"), c.want) << c.lang;
    kill(pid, SIGTERM);
    EXPECT_EQ(tray.process->Finish(10s), 0);
  }
}

}  // namespace
}  // namespace hya::notifier::testing
