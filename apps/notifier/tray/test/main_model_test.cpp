/*
 * Tests MainDialogModel against a RecordingView and a ManualClock. They cover the cap on each
 * event list, which toasts each notification setting allows, the separate five-second toast timer
 * of each event kind and which user sids an event may carry. They also check that view callbacks
 * run without the model's lock and how the status moves into and out of the unknown state. Each
 * test builds its own model from a user sid and a starting notification setting.
 */
#include "apps/notifier/tray/main_model.hpp"

#include <chrono>
#include <future>
#include <string>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/notifier/common/test/manual_clock.hpp"
#include "apps/notifier/tray/test/recording_view.hpp"

namespace hya::notifier {
namespace {

using ::testing::ElementsAre;
using testing::ManualClock;
using testing::RecordingView;

// Every event made here names the malware "Eicar"; a nonzero multiple makes RecordingView note
// "#235" in place of the file name.
AntiMalwareEvent Am(std::string resource, std::int64_t multiple = 0) {
  AntiMalwareEvent event;
  event.malware = "Eicar";
  event.infected_resource = std::move(resource);
  event.multiple_spyware = multiple;
  return event;
}

// The third field is the event time, left 0; the risk defaults to 70.
WebReputationEvent Wrs(std::string url, std::int64_t risk = 70) { return {std::move(url), risk, 0}; }

// Each of the 101 rounds adds one event of each kind, so each list overflows by one. The oldest
// entry (time 1) is dropped, leaving time 2 at the front and the 101st at the back. Setting 0
// shows no toasts, so the last view call is the anti-malware add reporting size 100. LastEventKind
// follows whichever kind was added most recently.
TEST(MainDialogModel, EventListsKeepTheNewestHundred) {
  ManualClock clock;
  RecordingView view;
  MainDialogModel model(view, clock, "1000", 0);
  for (int i = 1; i <= 101; ++i) {
    model.AddWebReputationEvent({"u" + std::to_string(i), 1, i});
    model.AddAntiMalwareEvent({.time = i});
  }
  auto wrs = model.WebReputationEvents();
  auto am = model.AntiMalwareEvents();
  ASSERT_EQ(wrs.size(), kEventListLimit);
  ASSERT_EQ(am.size(), kEventListLimit);
  EXPECT_EQ(wrs.front().time, 2);
  EXPECT_EQ(wrs.back().url, "u101");
  EXPECT_EQ(am.front().time, 2);
  EXPECT_EQ(am.back().time, 101);
  EXPECT_EQ(view.Calls().back(), "am 100");
  EXPECT_EQ(model.LastEventKind(), EventKind::AntiMalware);
  model.AddWebReputationEvent(Wrs("u"));
  EXPECT_EQ(model.LastEventKind(), EventKind::WebReputation);
}

// The setting is read as bits: 1 allows anti-malware toasts and 2 web reputation toasts. The case
// 0x80000002 shows that a high bit beside bit 2 still gives only the web reputation toast.
TEST(MainDialogModel, ToastsFollowTheNotificationSetting) {
  const struct {
    std::uint32_t setting;
    bool am, wrs;
  } cases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}, {0x80000002, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    ManualClock clock(100000);
    RecordingView view;
    MainDialogModel model(view, clock, "1000", c.setting);
    model.AddAntiMalwareEvent(Am("/tmp/eicar.com"));
    model.AddWebReputationEvent(Wrs("http://a.b/c"));
    EXPECT_EQ(view.CallsOf("toast am").size(), c.am ? 1u : 0u);
    EXPECT_EQ(view.CallsOf("toast wrs").size(), c.wrs ? 1u : 0u);
  }
}

TEST(MainDialogModel, EachToastKindHasItsOwnFiveSecondTimer) {
  ManualClock clock;  // the first toast shows at time 0 too
  RecordingView view;
  MainDialogModel model(view, clock, "1000", kDefaultNotification);
  model.AddAntiMalwareEvent(Am("C:\\dir\\a.exe"));
  clock.Advance(1000);
  model.AddWebReputationEvent(Wrs("http://a.b/c/d", 81));
  clock.Advance(3999);
  model.AddAntiMalwareEvent(Am("/x/b"));      // 4999 ms after the first
  model.AddWebReputationEvent(Wrs("http://c/"));  // 3999 ms after the first
  clock.Advance(1);
  model.AddAntiMalwareEvent(Am("/x/c", 1));
  EXPECT_THAT(view.CallsOf("toast"),
              ElementsAre("toast am Eicar a.exe", "toast wrs http://a.b/ 81", "toast am Eicar #235"));
  // Every event still enters its list.
  EXPECT_EQ(model.AntiMalwareEvents().size(), 3u);
  EXPECT_EQ(model.WebReputationEvents().size(), 2u);
  model.SetNotificationSetting(0);
  clock.Advance(10000);
  model.AddAntiMalwareEvent(Am("/x/d"));
  EXPECT_EQ(view.CallsOf("toast").size(), 3u);
}

// CurrentUserSid is the decimal uid. An empty sid counts as every user, and the match is exact, so
// the own sid followed by "0" is rejected.
TEST(MainDialogModel, EventsBelongToThisUserOrToEveryUser) {
  ManualClock clock;
  RecordingView view;
  MainDialogModel model(view, clock, CurrentUserSid(), 0);
  EXPECT_EQ(CurrentUserSid(), std::to_string(getuid()));
  EXPECT_TRUE(model.IsForThisUser(""));
  EXPECT_TRUE(model.IsForThisUser(CurrentUserSid()));
  EXPECT_FALSE(model.IsForThisUser(CurrentUserSid() + "0"));
  EXPECT_FALSE(model.IsForThisUser("S-1-5-18"));
}

// A view that reads the model back from another thread at every call: it
// would wait in vain if the model called it with its lock held.
class ReadingBackView final : public View {
 public:
  void Connected() override { ReadBack(); }
  void Disconnected(std::uint32_t) override { ReadBack(); }
  void RefreshStatus(const StatusState&) override { ReadBack(); }
  void RefreshComponents(const std::vector<ComponentRecord>&) override { ReadBack(); }
  void AntiMalwareAdded(const AntiMalwareEvent&, std::size_t) override { ReadBack(); }
  void WebReputationAdded(const WebReputationEvent&, std::size_t) override { ReadBack(); }
  void ShowToast(const AntiMalwareToast&) override { ReadBack(); }
  void ShowToast(const WebReputationToast&) override { ReadBack(); }

  MainDialogModel* model = nullptr;
  int calls = 0;
  int blocked = 0;
  // Reads still waiting for the lock; they end once the model's call returns.
  std::vector<std::future<std::size_t>> waiting;

 private:
  // Each read of the model runs on a new thread and gets 2 seconds. A read still pending counts as
  // blocked, and its future is kept rather than dropped, because destroying a std::async future
  // waits for its task and would hang this callback while the model still held the lock.
  void ReadBack() {
    ++calls;
    auto read = std::async(std::launch::async, [this] { return model->Status().features.size(); });
    if (read.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      ++blocked;
      waiting.push_back(std::move(read));
    }
  }
};

// Applying a status calls the status and components callbacks, as does resetting to unknown; each
// add calls its list callback and, under the default setting at time 0, a toast. That makes 8
// calls. Clearing waiting after each step waits for any blocked reads before the next step starts.
TEST(MainDialogModel, ViewsAreCalledWithoutTheModelsLock) {
  ManualClock clock;
  ReadingBackView view;
  MainDialogModel model(view, clock, "1000", kDefaultNotification);
  view.model = &model;
  model.ApplyAgentStatus(AgentStatus{});
  view.waiting.clear();
  model.ResetToUnknown();
  view.waiting.clear();
  model.AddAntiMalwareEvent(Am("/a"));
  view.waiting.clear();
  model.AddWebReputationEvent(Wrs("http://a/"));
  view.waiting.clear();
  EXPECT_EQ(view.calls, 8);  // status, components twice; event and toast of each kind
  EXPECT_EQ(view.blocked, 0);
}

// The status stays unknown until the first ApplyAgentStatus. ResetToUnknown then empties features
// and components and reports both to the view, noted as "unknown" and "components 0".
TEST(MainDialogModel, StatusAndUnknownState) {
  ManualClock clock;
  RecordingView view;
  MainDialogModel model(view, clock, "1000", 0);
  EXPECT_TRUE(model.Status().unknown);  // until the first status
  AgentStatus status;
  status.features = {FeatureRecord{.name = "am", .on = 1}};
  status.flags = {1, 1, 0, 1};
  status.scanner = 1;
  status.components = {ComponentRecord{1, 2, 3, 4, "5"}};
  model.ApplyAgentStatus(status);
  StatusState shown = model.Status();
  EXPECT_FALSE(shown.unknown);
  EXPECT_EQ(shown.flags, status.flags);
  EXPECT_EQ(shown.scanner, 1);
  EXPECT_EQ(shown.features, status.features);
  EXPECT_EQ(model.Components(), status.components);
  EXPECT_EQ(view.LastStatus().features, status.features);

  model.ResetToUnknown();
  EXPECT_TRUE(model.Status().unknown);
  EXPECT_TRUE(model.Status().features.empty());
  EXPECT_TRUE(model.Components().empty());
  EXPECT_THAT(view.Calls(), ElementsAre("status", "components 1", "unknown", "components 0"));
}

}  // namespace
}  // namespace hya::notifier
