/*
 * Checks the tree's typed values with their text and flag readings, the counting of conditions,
 * manual and auto-reset events, both ways ShouldExit ends, and owner-only work folders. Each test
 * makes its own tree, which is the root while the test runs.
 */
#include "core/dom.hpp"

#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace HyaCore {
namespace {

namespace fs = std::filesystem;

TEST(Dom, ValuesKeepTheirTypeAndReadAsText) {
  std::unique_ptr<CDom> dom(CDom::New(nullptr, nullptr, nullptr, false));
  dom->Set("a.text", "x=y");
  dom->Set("a.int", std::int64_t{-42});
  dom->Set("a.bool", true);
  dom->SetWx("a.wide", wxString(L"gr\u00fc\u00df"));
  struct Case {
    const char* key;
    std::string text;
    bool has_bool, flag;
  };
  // has_bool and flag give what Get(key, bool&) returns and leaves in flag: -42 reads true as a
  // non-zero number, "x=y" and the wide text read false, and the unset key returns false with flag
  // untouched.
  const Case cases[] = {
      {"a.text", "x=y", true, false},  {"a.int", "-42", true, true},        {"a.bool", "true", true, true},
      {"a.wide", "gr\xc3\xbc\xc3\x9f", true, false}, {"a.none", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dom->Get(c.key), c.text) << c.key;
    bool flag = false;
    EXPECT_EQ(dom->Get(c.key, flag), c.has_bool) << c.key;
    EXPECT_EQ(flag, c.flag) << c.key;
  }
  EXPECT_EQ(dom->GetWxString("a.wide"), wxString(L"gr\u00fc\u00df"));
  std::int64_t n = 0;
  EXPECT_TRUE(dom->Get("a.int", n));
  EXPECT_EQ(n, -42);
  EXPECT_FALSE(dom->Get("a.text", n));
  dom->SetNil("a.text");
  EXPECT_FALSE(dom->GetValue("a.text"));
}

TEST(Dom, AConditionWaiterThatRemembersTheCountMissesNoRaise) {
  std::unique_ptr<CDom> dom(CDom::New(nullptr, nullptr, nullptr, false));
  EXPECT_EQ(dom->ConditionWait("app.clockChange", 0, 20), 0u);  // times out
  dom->ConditionRaise("app.clockChange");                         // before anyone waits
  // The raise made before any waiter is not lost: a count of 1 is greater than the 0 passed as
  // seen, so the wait returns at once.
  EXPECT_EQ(dom->ConditionWait("app.clockChange", 0, 5000), 1u);
  std::uint64_t seen = 0;
  // The waiter passes 1 as seen, so it returns 2 whether the raise below comes before or after it
  // starts waiting.
  std::thread waiter([&] { seen = dom->ConditionWait("app.clockChange", 1, 5000); });
  dom->ConditionRaise("app.clockChange");
  waiter.join();
  EXPECT_EQ(seen, 2u);
  EXPECT_EQ(dom->ConditionCount("app.netAdaptersChanged"), 0u);
}

TEST(Events, ManualStaysSetAutoResetsAndUnknownNumbersAreInvalid) {
  std::int64_t manual = CreateEventHandle(true, false), automatic = CreateEventHandle(false, false);
  ASSERT_GT(manual, 0);
  ASSERT_GT(automatic, 0);
  // Neither event is set yet, so the bounded wait gives the time-out code.
  EXPECT_EQ(WaitForEvents({manual, automatic}, 10), 258u);
  EXPECT_EQ(SetEventHandle(automatic), 0u);
  std::size_t which = 99;
  // Only the automatic event is set, so which is its index in the list, 1.
  EXPECT_EQ(WaitForEvents({manual, automatic}, 1000, &which), 0u);
  EXPECT_EQ(which, 1u);
  EXPECT_EQ(WaitForEvents({automatic}, 10), 258u);  // reset by the wait
  EXPECT_EQ(SetEventHandle(manual), 0u);
  EXPECT_EQ(WaitForEvents({manual}, 1000), 0u);
  EXPECT_EQ(WaitForEvents({manual}, 1000), 0u);  // still set
  EXPECT_EQ(ResetEventHandle(manual), 0u);
  EXPECT_EQ(WaitForEvents({manual}, 10), 258u);
  // 0 was never returned by CreateEventHandle here, so it is not in the table.
  EXPECT_EQ(SetEventHandle(0), 6u);
  // One unknown number fails the whole wait, even with a known one beside it.
  EXPECT_EQ(WaitForEvents({manual, 123456}, 10), 6u);
  EXPECT_EQ(CloseEventHandle(manual), 0u);
  EXPECT_EQ(SetEventHandle(manual), 6u);
  EXPECT_EQ(CloseEventHandle(automatic), 0u);
}

TEST(Dom, ShouldExitOnTheExitFlagOrTheStopEvent) {
  std::unique_ptr<CDom> dom(CDom::New(nullptr, nullptr, nullptr, false));
  EXPECT_FALSE(dom->ShouldExit(0, nullptr));
  std::int64_t stop = CreateEventHandle(true, false);
  dom->Set("app.windows.service.stopEvent", stop);
  // The stop event is a known number, so this waits on it for 10 ms, times out, and then finds
  // app.exit unset.
  EXPECT_FALSE(dom->ShouldExit(10, nullptr));
  std::thread setter([&] { SetEventHandle(stop); });
  EXPECT_TRUE(dom->ShouldExit(5000, nullptr));
  setter.join();
  dom->SetNil("app.windows.service.stopEvent");
  CloseEventHandle(stop);
  // Once the key is gone and the event closed, ShouldExit falls back to the flag, and an ms of 0
  // returns without waiting.
  EXPECT_FALSE(dom->ShouldExit(0, nullptr));
  std::thread exiter([&] { dom->Set("app.exit", true); });
  EXPECT_TRUE(dom->ShouldExit(5000, nullptr));
  exiter.join();
  // The flag read as Get reads it: a number set while waiting ends the wait too.
  dom->SetNil("app.exit");
  std::thread numbered([&] { dom->Set("app.exit", std::int64_t{1}); });
  // Timing the wait separates a wake by the store's notification from a wait that ran to its 5 s
  // bound.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(dom->ShouldExit(5000, nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "woken, not timed out";
  numbered.join();
}

TEST(Dom, PluginWorkFoldersAreMadeOwnerOnly) {
  fs::path work = fs::temp_directory_path() / ("dom_test-" + std::to_string(getpid()));
  std::unique_ptr<CDom> dom(CDom::New(nullptr, nullptr, nullptr, false));
  EXPECT_EQ(dom->GetPluginWorkdirWx("diag"), wxString());
  dom->SetWx("app.path.work", wxString(work.string()));
  // An area with a slash makes two folders under the work folder.
  EXPECT_EQ(dom->GetPluginWorkdirWx("plugins/x"), wxString((work / "plugins/x").string()));
  struct stat st;
  ASSERT_EQ(stat((work / "plugins/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(work);
}

}  // namespace
}  // namespace HyaCore
