/*
 * Checks the tray's view log, which writes one JSON object per line to a tray-<pid>.jsonl file in
 * the folder named by an environment variable. SetUp gives each test a fresh temporary folder.
 * TearDown clears the variable and deletes the folder. Lines reads the file back and parses each
 * line, and Events pulls out each line's event field. The tests drive a MainDialogModel or a
 * ViewLogView and compare the lines written against the expected JSON.
 */
#include "apps/notifier/tray/view_log.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/notifier/common/test/manual_clock.hpp"
#include "apps/notifier/tray/main_model.hpp"

namespace hya::notifier {
namespace {

using ::testing::ElementsAre;

class ViewLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/nviewlog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
  }
  void TearDown() override {
    // Clearing the variable here keeps a value set by one test from reaching FromEnvironment in a
    // later one.
    unsetenv(kViewLogVariable);
    std::filesystem::remove_all(folder_);
  }
  // The log is named after the writing process, and the tests write from their own process, so
  // getpid gives the same name.
  std::string LogPath() const { return folder_ + "/tray-" + std::to_string(getpid()) + ".jsonl"; }
  // The lines of the log, each parsed (a line that is not JSON fails the test).
  std::vector<Json> Lines() const {
    // If the file is missing the stream fails, the loop reads nothing and an empty vector comes
    // back.
    std::ifstream in(LogPath());
    std::vector<Json> lines;
    for (std::string line; std::getline(in, line);) {
      Json json = ParseJson(line);
      EXPECT_TRUE(json) << line;
      if (json) lines.push_back(std::move(json));
    }
    return lines;
  }
  static std::vector<std::string> Events(const std::vector<Json>& lines) {
    std::vector<std::string> events;
    for (const Json& line : lines) events.push_back(JsonString(line.get(), "event"));
    return events;
  }

  std::string folder_;
};

TEST_F(ViewLogTest, TheEnvironmentNamesTheFolder) {
  // An unset variable and an empty one both give no log; Open also fails for a folder that does
  // not exist.
  unsetenv(kViewLogVariable);
  EXPECT_EQ(ViewLog::FromEnvironment(), nullptr);
  setenv(kViewLogVariable, "", 1);
  EXPECT_EQ(ViewLog::FromEnvironment(), nullptr);
  setenv(kViewLogVariable, folder_.c_str(), 1);
  auto log = ViewLog::FromEnvironment();
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->Path(), LogPath());
  EXPECT_EQ(ViewLog::Open(folder_ + "/missing"), nullptr);
}

// Each model call appends its own lines in call order. A status yields a status line then a
// components line, and each event line comes before any toast it causes.
TEST_F(ViewLogTest, TheModelsChangesAppearAsLines) {
  testing::ManualClock clock;
  ViewLogView view(ViewLog::Open(folder_));
  ASSERT_NE(view.Log(), nullptr);
  MainDialogModel model(view, clock, "1000", kDefaultNotification);

  view.Log()->Start(1000, "c2");
  model.ChannelConnected();
  AgentStatus status;
  status.features = {FeatureRecord{.name = "am", .rules = -1, .real_time = 1, .on = 1}};
  // The four flags print as isVirtual, isActivated, isRelay and combinedMode in that order, as the
  // status line checked below shows.
  status.flags = {0, 1, 1, 0};
  status.components = {ComponentRecord{3, 4, 257, 1033, "1.2"}};
  model.ApplyAgentStatus(status);
  model.AddAntiMalwareEvent({.malware = "Eicar", .infected_resource = "/home/u/eicar.com", .time = 7});
  // This event is added at the same clock time as the Eicar toast, so it writes an am line but no
  // toast line; the Spy event gets a toast only after the clock moves 5000.
  model.AddAntiMalwareEvent({.malware = "Grayware", .multiple_spyware = 1});
  clock.Advance(5000);
  model.AddAntiMalwareEvent({.malware = "Spy", .multiple_spyware = 1});
  model.AddWebReputationEvent({"http://a.b/c/d", 70, 8});
  model.ResetToUnknown();
  model.ChannelDisconnected(109);
  view.Log()->Balloon("Halyard", "running");

  std::vector<Json> lines = Lines();
  ASSERT_THAT(Events(lines), ElementsAre("start", "connected", "status", "components", "am", "toast", "am", "am",
                                         "toast", "wrs", "toast", "unknown", "components", "disconnected", "balloon"));
  EXPECT_EQ(PrintJson(lines[0].get()), R"({"event":"start","uid":1000,"session":"c2"})");
  EXPECT_EQ(PrintJson(lines[2].get()),
            R"({"event":"status","isVirtual":0,"isActivated":1,"isRelay":1,"combinedMode":0,"scanner":0,)"
            R"("features":[{"name":"am","mode":0,"rules":-1,"realTime":1,"driverOffline":0,"on":1,)"
            R"("notCapable":0,"dependency":0,"hidden":0}]})");
  EXPECT_EQ(PrintJson(lines[3].get()),
            R"({"event":"components","components":[{"class":3,"type":4,"platform":257,"language":1033,)"
            R"("version":"1.2"}]})");
  EXPECT_EQ(JsonString(lines[4].get(), "malware"), "Eicar");
  EXPECT_EQ(JsonString(lines[4].get(), "infected_resource"), "/home/u/eicar.com");
  EXPECT_EQ(JsonInt(lines[4].get(), "time"), 7);
  // size counts the anti-malware events stored so far: 1 after the first and 3 after the third.
  EXPECT_EQ(JsonInt(lines[4].get(), "size"), 1);
  EXPECT_EQ(PrintJson(lines[5].get()), R"({"event":"toast","kind":"am","malware":"Eicar","resource":"eicar.com"})");
  EXPECT_EQ(JsonInt(lines[7].get(), "size"), 3);
  // With multiple_spyware set, the toast carries a string number where the resource would be.
  EXPECT_EQ(PrintJson(lines[8].get()), R"({"event":"toast","kind":"am","malware":"Spy","string":235})");
  EXPECT_EQ(PrintJson(lines[9].get()), R"({"event":"wrs","url":"http://a.b/c/d","riskLevel":70,"time":8,"size":1})");
  // The toast keeps only the scheme and host of the event URL.
  EXPECT_EQ(PrintJson(lines[10].get()), R"({"event":"toast","kind":"wrs","address":"http://a.b/","riskLevel":70})");
  // After ResetToUnknown, the components line holds an empty list.
  EXPECT_EQ(PrintJson(lines[12].get()), R"({"event":"components","components":[]})");
  EXPECT_EQ(PrintJson(lines[13].get()), R"({"event":"disconnected","code":109})");
  EXPECT_EQ(PrintJson(lines[14].get()), R"({"event":"balloon","title":"Halyard","text":"running"})");
}

TEST_F(ViewLogTest, EveryOpeningAppends) {
  // This log is a temporary, gone once its balloon is written. The two logs opened next interleave
  // their writes, and all four titles come back in write order, so opening the file does not
  // truncate it.
  ViewLog::Open(folder_)->Balloon("a", "1");
  auto first = ViewLog::Open(folder_);
  auto second = ViewLog::Open(folder_);
  first->Balloon("b", "2");
  second->Balloon("c", "3");
  first->Balloon("d", "4");
  std::vector<std::string> titles;
  for (const Json& line : Lines()) titles.push_back(JsonString(line.get(), "title"));
  EXPECT_THAT(titles, ElementsAre("a", "b", "c", "d"));
}

TEST_F(ViewLogTest, AViewWithoutALogWritesNothing) {
  // With a null log the view's calls write nothing, and no file appears in the folder.
  ViewLogView view(nullptr);
  view.Connected();
  view.ShowToast(WebReputationToast{"http://a/", 1});
  EXPECT_TRUE(std::filesystem::is_empty(folder_));
}

}  // namespace
}  // namespace hya::notifier
