/*
 * Tests the UI client thread (CCommandHandlerThread) by running it on a CThreadAdapter over
 * scripted channels and a MainDialogModel with a RecordingView. ChannelScript answers Connect and
 * Read from queues in order and notes every channel call with the clock's time. A test feeds
 * messages, then waits until the thread blocks in a Read with nothing left, which shows every
 * earlier message was handled. The cases cover message shapes, which events are kept, toast
 * timing, the unknown state after silence, reconnects, text that is not JSON, the buffer limit and
 * stopping.
 */
#include "apps/notifier/tray/ui_client_thread.hpp"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/notifier/channel/command_channel.hpp"
#include "apps/notifier/common/debug_trace.hpp"
#include "apps/notifier/common/test/manual_clock.hpp"
#include "apps/notifier/common/test/trace_capture.hpp"
#include "apps/notifier/common/thread_adapter.hpp"
#include "apps/notifier/tray/test/recording_view.hpp"

namespace hya::notifier {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ManualClock;
using testing::RecordingView;

// Caps every wait of the script, so a thread that never reaches the expected state fails the test
// after 10 s instead of hanging it.
constexpr auto kBound = std::chrono::seconds(10);
// The model's own sid; anti-malware events with this sid, an empty one or none are kept.
constexpr const char* kOwnSid = "1000";

// One answer of Read: a message, or a code.
struct ReadStep {
  // Read returns a nonzero code as is; text is used only when the code is 0.
  std::uint32_t code = 0;
  std::string text;
};
ReadStep Message(std::string text) { return {0, std::move(text)}; }
ReadStep Failure(std::uint32_t code) { return {code, {}}; }

// The channels of one test and what they answer, in order across channels.
// Connect answers 0 unless told otherwise; a Read with nothing scripted
// waits (bounded) for more, or answers idle_read at once when not blocking.
// Every call is noted with the clock's time: "connect1000@0", "read@0",
// "disconnect@0", "new@0", "destroy@0".
class ChannelScript {
 public:
  explicit ChannelScript(Clock& clock) : clock_(clock) {}

  void Connects(std::vector<std::uint32_t> codes) {
    std::lock_guard lock(mutex_);
    connects_.insert(connects_.end(), codes.begin(), codes.end());
  }
  void Reads(std::vector<ReadStep> steps) {
    {
      std::lock_guard lock(mutex_);
      reads_.insert(reads_.end(), steps.begin(), steps.end());
    }
    changed_.notify_all();
  }
  // With the default waits each such read costs the thread one second of the manual clock before
  // the next read, as the retry cases show, so Silence(n) stands for n seconds.
  void Silence(int reads) { Reads(std::vector<ReadStep>(reads, Failure(258))); }
  // What Connect and an unscripted Read answer from now on; reads stop waiting.
  void AnswerAlways(std::uint32_t connect, std::uint32_t read) {
    {
      std::lock_guard lock(mutex_);
      default_connect_ = connect;
      idle_read_ = read;
      // Clearing blocking_ wakes a Read that is waiting, and later Reads answer idle_read_ at
      // once; Stop relies on this to free the thread.
      blocking_ = false;
    }
    changed_.notify_all();
  }
  // True once a Read waits with nothing scripted (everything before it is processed).
  bool WaitIdle() {
    std::unique_lock lock(mutex_);
    // Both conditions are needed. A waiting Read that was just given steps still has idle_ set
    // until it wakes, so idle_ alone would let a test go on before those steps were handled.
    return changed_.wait_for(lock, kBound, [this] { return idle_ && reads_.empty(); });
  }
  bool WaitCalls(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return calls_.size() >= count; });
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  ClientChannelFactory Factory();

  std::uint32_t Connect(std::uint32_t timeout_ms) {
    std::lock_guard lock(mutex_);
    NoteLocked("connect" + std::to_string(timeout_ms));
    // With nothing scripted, Connect answers default_connect_, 0 unless AnswerAlways changed it.
    if (connects_.empty()) return default_connect_;
    std::uint32_t code = connects_.front();
    connects_.pop_front();
    return code;
  }
  std::uint32_t Read(char* buffer, std::size_t size, std::size_t* count) {
    std::unique_lock lock(mutex_);
    NoteLocked("read");
    // Setting idle_ and notifying lets WaitIdle return while this Read waits up to kBound for new
    // steps or for blocking to end.
    if (reads_.empty() && blocking_) {
      idle_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, kBound, [this] { return !reads_.empty() || !blocking_; });
      idle_ = false;
    }
    if (reads_.empty()) return idle_read_;
    ReadStep step = reads_.front();
    reads_.pop_front();
    if (step.code != 0) return step.code;
    // A text longer than the caller's buffer answers 234; the step is still consumed and count is
    // left untouched.
    if (step.text.size() > size) return 234;
    std::memcpy(buffer, step.text.data(), step.text.size());
    *count = step.text.size();
    return 0;
  }
  void Note(const std::string& what) {
    std::lock_guard lock(mutex_);
    NoteLocked(what);
  }

 private:
  void NoteLocked(const std::string& what) {
    // Every note wakes WaitCalls, and the time comes from the tray's clock, so manual-clock calls
    // read like "read@1000".
    calls_.push_back(what + "@" + std::to_string(clock_.NowMs()));
    changed_.notify_all();
  }

  Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::uint32_t> connects_;
  std::deque<ReadStep> reads_;
  std::vector<std::string> calls_;
  std::uint32_t default_connect_ = 0;
  std::uint32_t idle_read_ = 258;
  bool blocking_ = true;
  bool idle_ = false;
};

// Each channel notes "new" and "destroy" through the script, so the call list shows when the
// thread replaces a channel.
class ScriptedChannel final : public IClientChannel {
 public:
  explicit ScriptedChannel(ChannelScript& script) : script_(script) { script_.Note("new"); }
  ~ScriptedChannel() override { script_.Note("destroy"); }
  std::uint32_t Connect(std::uint32_t timeout_ms) override { return script_.Connect(timeout_ms); }
  std::uint32_t Read(char* buffer, std::size_t size, std::size_t* count) override {
    return script_.Read(buffer, size, count);
  }
  std::uint32_t Disconnect() override {
    script_.Note("disconnect");
    return 0;
  }

 private:
  ChannelScript& script_;
};

ClientChannelFactory ChannelScript::Factory() {
  return [this](std::string_view name) -> std::unique_ptr<IClientChannel> {
    // The thread must open the channel named "ui".
    EXPECT_EQ(name, "ui");
    return std::make_unique<ScriptedChannel>(*this);
  };
}

// A tray program's model and UI client thread on a scripted channel; the
// thread is stopped and waited for at the end.
class Tray {
 public:
  // Members are built in declaration order, not in the order of this list. manual_ comes before
  // clock_, model comes before script, and client_ comes after model, script and stop_, so every
  // reference taken here is to a constructed object.
  explicit Tray(Clock* clock = nullptr, Waits waits = {})
      : clock_(clock ? *clock : manual_),
        script(clock_),
        client_(model, stop_, clock_, waits, script.Factory()) {}
  ~Tray() { Stop(); }

  // CreateThread answers 0 on success; the thread runs ThreadStart on client_.
  void Start() { ASSERT_EQ(thread_.CreateThread(&CCommandHandlerThread::ThreadStart, &client_), 0u); }
  void Stop() {
    // The flag alone cannot end a Read blocked in the script. AnswerAlways makes connects fail
    // with 2 and reads answer 258 at once, so the thread returns to its checks of the flag.
    stop_.Set();
    script.AnswerAlways(2, 258);
    (void)thread_.WaitForThread();
  }
  // Scripts the reads and waits until the thread has processed them.
  void Feed(std::vector<ReadStep> steps) {
    script.Reads(std::move(steps));
    // Feed returns only after the thread has consumed every scripted step and waits for more.
    ASSERT_TRUE(script.WaitIdle());
  }
  void Silence(int reads) {
    script.Silence(reads);
    ASSERT_TRUE(script.WaitIdle());
  }

  ManualClock manual_;
  Clock& clock_;
  RecordingView view;
  MainDialogModel model{view, clock_, kOwnSid, kDefaultNotification};
  ChannelScript script;

 private:
  StopFlag stop_;
  CCommandHandlerThread client_;
  CThreadAdapter thread_;
};

// One AgentStatus for an activated relay, with a single "am" feature that is real time with rules
// -1, and one component.
constexpr const char* kStatus =
    R"({"type":"AgentStatus","data":{"isActivated":true,"isRelay":true,)"
    R"("features":[{"name":"am","isRealTime":true,"rules":-1}],"components":[{"class":3,"type":4,"version":"1.2"}]}})";
constexpr const char* kWrs = R"({"type":"WebReputation","data":{"url":"http://a.b/c/d","riskLevel":70,"time":5}})";

// A bare notification, a one-element notifications array, and capitalised keys with ISRELAY given
// as 1 must all yield the same state. The feature list is filled out to kKnownFeatures' size, and
// the component keeps class 3, type 4 and version "1.2".
TEST(UiClientThread, EveryMessageShapeOfOneStatusGivesTheSameState) {
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"single notification", kStatus},
      {"one-element array", std::string(R"({"notifications":[)") + kStatus + "]}"},
      {"keys in capitals", R"({"NOTIFICATIONS":[{"TYPE":"AgentStatus","DATA":{"ISACTIVATED":true,"ISRELAY":1,)"
                           R"("FEATURES":[{"NAME":"am","ISREALTIME":true,"RULES":-1}],)"
                           R"("COMPONENTS":[{"CLASS":3,"TYPE":4,"VERSION":"1.2"}]}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tray tray;
    tray.Start();
    tray.Feed({Message(c.message)});
    StatusState status = tray.model.Status();
    EXPECT_FALSE(status.unknown);
    EXPECT_EQ(status.flags, (AgentFlags{0, 1, 1, 0}));
    ASSERT_EQ(status.features.size(), kKnownFeatures.size());
    EXPECT_EQ(status.features[0].name, "am");
    EXPECT_EQ(status.features[0].on, 1);
    EXPECT_EQ(status.features[0].rules, -1);
    EXPECT_THAT(tray.model.Components(), ElementsAre(ComponentRecord{3, 4, 0, 0, "1.2"}));
    EXPECT_THAT(tray.view.Calls(), ElementsAre("connected", "status", "components 1"));
  }
}

// Web reputation needs a non-empty url and a riskLevel that is present and not negative; 0 counts.
// Anti-malware is kept for no sid, an empty sid or exactly "1000". Types match case-sensitively.
// An unknown type is skipped and later items are still read. A notification without data stops the
// rest of its array.
TEST(UiClientThread, EventsTakenOrSkipped) {
  const struct {
    const char* name;
    std::string message;
    std::size_t am, wrs;
  } cases[] = {
      {"web reputation", kWrs, 0, 1},
      {"web reputation of risk 0", R"({"type":"WebReputation","data":{"url":"x","riskLevel":0}})", 0, 1},
      {"web reputation without riskLevel", R"({"type":"WebReputation","data":{"url":"http://a.b/"}})", 0, 0},
      {"web reputation of a negative risk", R"({"type":"WebReputation","data":{"url":"x","riskLevel":-2}})", 0, 0},
      {"web reputation with an empty url", R"({"type":"WebReputation","data":{"url":"","riskLevel":5}})", 0, 0},
      {"anti-malware without userSid", R"({"type":"AntiMalware","data":{"malware":"M"}})", 1, 0},
      {"anti-malware with an empty userSid", R"({"type":"AntiMalware","data":{"userSid":""}})", 1, 0},
      {"anti-malware of this user", R"({"type":"AntiMalware","data":{"userSid":"1000"}})", 1, 0},
      {"anti-malware of another user", R"({"type":"AntiMalware","data":{"userSid":"1001"}})", 0, 0},
      {"anti-malware of a prefix of the user", R"({"type":"AntiMalware","data":{"userSid":"100"}})", 0, 0},
      {"a type compared exactly", R"({"type":"webreputation","data":{"url":"x","riskLevel":1}})", 0, 0},
      {"items in order around another kind",
       std::string(R"({"notifications":[{"type":"Other","data":{}},)") + kWrs + "," + kWrs + "]}", 0, 2},
      {"a notification without data ends the message",
       std::string(R"({"notifications":[)") + kWrs + R"(,{"type":"AntiMalware"},)" + kWrs + "]}", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tray tray;
    tray.Start();
    tray.Feed({Message(c.message)});
    EXPECT_EQ(tray.model.AntiMalwareEvents().size(), c.am);
    EXPECT_EQ(tray.model.WebReputationEvents().size(), c.wrs);
  }
}

// The second event comes 2 s after the first, so it is listed without a toast; after 3 more silent
// seconds the clock is 5 s past the first toast, and the third event toasts again.
TEST(UiClientThread, TwoAntiMalwareEventsTwoSecondsApartAreListedWithOneToast) {
  Tray tray;
  tray.Start();
  const char* event = R"({"type":"AntiMalware","data":{"malware":"Eicar","infected_resource":"/home/u/eicar.com"}})";
  tray.Feed({Message(event)});
  tray.Silence(2);
  tray.Feed({Message(event)});
  EXPECT_EQ(tray.model.AntiMalwareEvents().size(), 2u);
  EXPECT_THAT(tray.view.CallsOf("toast"), ElementsAre("toast am Eicar eicar.com"));
  tray.Silence(3);  // 5 s after the first toast
  tray.Feed({Message(event)});
  EXPECT_THAT(tray.view.CallsOf("toast"), ElementsAre("toast am Eicar eicar.com", "toast am Eicar eicar.com"));
}

// The status arrives at time 0. After 30 silent seconds the state is still known, because the
// check needs more than 30. The 31st second resets it: status unknown, features and components
// empty, events kept. Each further 31 silent seconds report unknown again, and the next status
// message restores the state.
TEST(UiClientThread, SilenceShowsTheUnknownStateEveryThirtySecondsUntilTheNextStatus) {
  Tray tray;
  tray.Start();
  tray.Feed({Message(kStatus), Message(kWrs)});
  tray.Silence(30);  // 30 s: not yet more than 30
  EXPECT_TRUE(tray.view.CallsOf("unknown").empty());
  EXPECT_FALSE(tray.model.Status().unknown);

  tray.Silence(1);
  StatusState status = tray.model.Status();
  EXPECT_TRUE(status.unknown);
  EXPECT_TRUE(status.features.empty());
  EXPECT_TRUE(tray.model.Components().empty());
  EXPECT_THAT(tray.view.CallsOf("unknown"), ElementsAre("unknown"));
  EXPECT_THAT(tray.view.CallsOf("components").back(), "components 0");
  EXPECT_EQ(tray.model.WebReputationEvents().size(), 1u);  // events stay

  tray.Silence(30);
  EXPECT_EQ(tray.view.CallsOf("unknown").size(), 1u);
  tray.Silence(1);
  EXPECT_EQ(tray.view.CallsOf("unknown").size(), 2u);

  tray.Feed({Message(kStatus)});
  EXPECT_FALSE(tray.model.Status().unknown);
  EXPECT_EQ(tray.model.Status().features.size(), kKnownFeatures.size());
  EXPECT_EQ(tray.model.Components().size(), 1u);
}

// 31 failed connects, each followed by one second of wait, pass 30 seconds without a status. The
// unknown state (status, then components) is therefore reported before the 32nd connect succeeds.
TEST(UiClientThread, SilenceWithoutAServiceShowsTheUnknownState) {
  Tray tray;
  tray.script.Connects(std::vector<std::uint32_t>(31, 2));  // 31 failed tries, a second of sleep each
  tray.Start();
  ASSERT_TRUE(tray.script.WaitIdle());
  EXPECT_THAT(tray.view.Calls(), ElementsAre("unknown", "components 0", "connected"));
}

// Read codes 109 and 234 make the thread disconnect, destroy the channel, report the code to the
// view and reconnect with a new channel at once, so the time stays 0. Code 258 keeps the
// connection and waits retry_ms before the next read. A failed connect destroys its channel after
// retry_ms and makes a new one without any view call. Each connect passes a 1000 ms timeout.
TEST(UiClientThread, ConnectionsEndAndRetry) {
  const struct {
    const char* name;
    std::vector<std::uint32_t> connects;
    std::vector<ReadStep> reads;
    std::vector<std::string> calls;
    std::vector<std::string> view;
  } cases[] = {
      {"a broken pipe reconnects at once",
       {},
       {Failure(109)},
       {"new@0", "connect1000@0", "read@0", "disconnect@0", "destroy@0", "new@0", "connect1000@0", "read@0"},
       {"connected", "disconnected 109", "connected"}},
      {"a message too long for the buffer reconnects at once",
       {},
       {Failure(234)},
       {"new@0", "connect1000@0", "read@0", "disconnect@0", "destroy@0", "new@0", "connect1000@0", "read@0"},
       {"connected", "disconnected 234", "connected"}},
      {"empty reads wait retry_ms each on the same connection",
       {},
       {Failure(258), Failure(258)},
       {"new@0", "connect1000@0", "read@0", "read@1000", "read@2000"},
       {"connected"}},
      {"a failed connect retries after retry_ms with a new channel",
       {2, 2},
       {},
       {"new@0", "connect1000@0", "destroy@1000", "new@1000", "connect1000@1000", "destroy@2000", "new@2000",
        "connect1000@2000", "read@2000"},
       {"connected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tray tray;
    tray.script.Connects(c.connects);
    tray.script.Reads(c.reads);
    tray.Start();
    ASSERT_TRUE(tray.script.WaitIdle());
    EXPECT_EQ(tray.script.Calls(), c.calls);
    EXPECT_EQ(tray.view.Calls(), c.view);
  }
}

// The trace masks are all on while the Tray lives, and its scope ends before they are cleared, so
// the thread has stopped first. The truncated first message fails to parse, yet the next message
// on the same connection is handled with only one connect made.
TEST(UiClientThread, TextThatIsNotJsonIsTracedAndTheConnectionStays) {
  testing::TraceCapture log;
  SetTraceMasks({0xFFFF, 0xFFFFFFFF});
  {
    Tray tray;
    tray.Start();
    tray.Feed({Message("{\"type\":"), Message(kWrs)});
    EXPECT_EQ(tray.model.WebReputationEvents().size(), 1u);
    EXPECT_EQ(tray.script.Calls().front(), "new@0");
    EXPECT_EQ(std::ranges::count(tray.script.Calls(), "connect1000@0"), 1);
  }
  SetTraceMasks({});
  std::vector<std::string> traces = log.Take();
  EXPECT_THAT(traces, ::testing::Contains("UI Client Thread running (ClientThreadFunc)"));
  EXPECT_THAT(traces, ::testing::Contains("ui connected...reading events (ClientThreadFunc)"));
  EXPECT_THAT(traces, ::testing::Contains("ui received cmd buffer json 8 bytes: {\"type\": (ReadLoop)"));
  EXPECT_THAT(traces, ::testing::Contains("failed to parse json msg (ReadLoop)"));
  EXPECT_THAT(traces, ::testing::Contains("got msg type WebReputation (ProcessNotification)"));
}

// The message is built to the exact length size, ending in "}". A message of kChannelBufferSize -
// 1 bytes parses. One of exactly kChannelBufferSize loses its final brace and is dropped as
// unparsable.
TEST(UiClientThread, AMessageThatFillsTheBufferLosesItsLastByte) {
  const std::string head = R"({"type":"WebReputation","data":{"url":"x","riskLevel":1}  )";
  for (std::size_t size : {kChannelBufferSize - 1, kChannelBufferSize}) {
    SCOPED_TRACE(size);
    std::string message = head + std::string(size - head.size() - 1, ' ') + "}";
    Tray tray;
    tray.Start();
    tray.Feed({Message(message)});
    EXPECT_EQ(tray.model.WebReputationEvents().size(), size == kChannelBufferSize ? 0u : 1u);
  }
}

// retry_ms is 60000 on the real clock, so only a wait that watches the stop flag ends in time. The
// test first waits for the calls made before that wait: "new" and a failed connect, or "new", a
// connect and a 258 read. Stop must then return in under 20 s.
TEST(UiClientThread, TheStopFlagEndsTheThreadWithinOneWait) {
  const struct {
    const char* name;
    std::uint32_t connect;
    std::size_t calls_before_sleep;
  } cases[] = {{"while connecting", 2, 2}, {"while reading", 0, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Waits waits;
    waits.retry_ms = 60000;  // a sleep that ignored the flag would hold the thread for a minute
    Tray tray(&SystemClock(), waits);
    tray.script.AnswerAlways(c.connect, 258);
    tray.Start();
    ASSERT_TRUE(tray.script.WaitCalls(c.calls_before_sleep));
    auto begin = std::chrono::steady_clock::now();
    tray.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  }
}

}  // namespace
}  // namespace hya::notifier
