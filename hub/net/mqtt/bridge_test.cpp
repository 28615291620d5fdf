/*
 * Tests topic-format expansion, ServeMux's dispatch order and failure isolation, and its Close. It
 * also tests Bridge::Serve's configuration checks and one end-to-end forwarding path through the
 * broker fixture. In that path the local client talks to the real broker, and the test plays the
 * remote broker over an in-process pipe pair.
 */
#include "net/mqtt/bridge.hpp"

#include <future>

#include <atomic>

#include <gtest/gtest.h>

#include "testing/broker_fixture.hpp"

namespace hya::mqtt {
namespace {

using namespace std::chrono_literals;

TEST(Bridge, TopicFormats) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"fwd/%t/copy", "a/b", "fwd/a/b/copy"},
      {"$aws/rules/events_activity", "ev/sys/x", "$aws/rules/events_activity"},
      {"%t%t", "x", "xx"},
      {"100%", "x", "100%"},
      {"%c/%t", "y", "%c/y"},
  };
  // Each case covers one rule of expandTopic: substitution inside text, a format without %t, a
  // repeated %t, a trailing lone '%', and an unknown "%c" kept as it is.
  for (const auto& [format, topic, want] : cases) EXPECT_EQ(expandTopic(format, topic), want) << format;
}

// Records the order in which handlers are called; one handler fails.
struct Calls {
  // Guards seen, and in the test also logged, because handlers run on the mux's dispatch tasks
  // while the test reads the vectors.
  std::mutex mu;
  std::vector<std::string> seen;
  // Fulfilled when the message "end" is handled, which lets the test wait for the last dispatch
  // task.
  std::promise<void> last;
  HandlerFunc::Func Record(std::string name) {
    return [this, name](Context, mqttio::Text m) -> Task<> {
      std::lock_guard lock(mu);
      seen.push_back(name + " " + m.Topic);
      if (m.Topic == "end") last.set_value();
      co_return;
    };
  }
};

TEST(ServeMux, ExactHandlersFirstThenWildcardsAndAFailureIsolated) {
  auto mux = std::make_shared<ServeMux>();
  Calls calls;
  std::vector<std::string> logged;  // under calls.mu
  mux->Log = [&](std::string_view line) {
    std::lock_guard l(calls.mu);
    logged.emplace_back(line);
  };
  // The wildcard is registered before the exact handlers, to show that exact handlers still run
  // first.
  mux->HandleFunc("get/hub/#", calls.Record("wild"));
  mux->HandleFunc("get/hub/version", calls.Record("exact"));
  mux->HandleFunc("get/hub/version", [](Context, mqttio::Text) -> Task<> {
    throw std::runtime_error("boom");
    co_return;
  });
  mux->HandleFunc("get/hub/version", calls.Record("exact2"));
  mux->HandleFunc("#", calls.Record("all"));
  // "get" has no wildcard, so it is an exact topic that matches neither message.
  mux->HandleFunc("get", calls.Record("never"));
  ::testing::internal::CaptureStderr();
  // ServeMQTT returns once the task is spawned, not when its handlers finish.
  RunSync(mux->ServeMQTT(Context(), {"get/hub/version", "", 0, 0}));
  // Handlers of one message run in order on its task; wait for them before the next message.
  for (int i = 0; i < 500 && [&] { std::lock_guard l(calls.mu); return calls.seen.size() < 4; }(); ++i)
    std::this_thread::sleep_for(1ms);
  RunSync(mux->ServeMQTT(Context(), {"end", "", 0, 0}));
  ASSERT_EQ(calls.last.get_future().wait_for(5s), std::future_status::ready);
  // The failure goes to the mux's log once, and nothing to standard error.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::lock_guard lock(calls.mu);
  EXPECT_EQ(logged, (std::vector<std::string>{"mqtt: panic serving get/hub/version: boom"}));
  // exact2 still ran after the handler that threw.
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"exact get/hub/version", "exact2 get/hub/version",
                                                  "wild get/hub/version", "all get/hub/version", "all end"}));
}

TEST(ServeMux, CloseWaitsForDispatchTasksAndDropsLaterMessages) {
  auto mux = std::make_shared<ServeMux>();
  std::atomic<int> calls = 0;
  auto [release, let] = WithCancel(Context());
  // The handler waits on release, not on the ctx it is given, so cancelling the mux's group leaves
  // it waiting until let is called.
  mux->HandleFunc("#", [&calls, release = release](Context, mqttio::Text) -> Task<> {
    co_await Select(Done(release));  // a handler still busy when the table closes
    ++calls;
  });
  RunSync(mux->ServeMQTT(Context(), {"a", "", 0, 0}));
  auto closing = asio::co_spawn(IoExecutor(), mux->Close(5s), asio::use_future);
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);  // waits for the busy handler
  let();
  ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(closing.get());
  // The handler finished rather than being abandoned when the table closed.
  EXPECT_EQ(calls, 1);
  // Arrives after Close and is dropped: calls stays 1, and the second Close finds nothing to wait
  // for.
  RunSync(mux->ServeMQTT(Context(), {"b", "", 0, 0}));
  EXPECT_TRUE(RunSync(mux->Close(1s)));
  EXPECT_EQ(calls, 1);
}

TEST(Bridge, ConfigurationErrorsComeFirst) {
  auto client = [] {
    auto c = std::make_shared<Client>();
    // Dial always fails, so a bridge that passes its checks ends with the local client's dial
    // error.
    c->Dial = [](Context) -> Task<Result<StreamPtr>> { co_return std::unexpected(Error::New("dialed")); };
    return c;
  };
  struct Case {
    Bridge b;
    std::string want;
  };
  std::vector<Case> cases = {
      {{nullptr, client(), {}, {{"a", "b"}}}, "bridge Remote client not set"},
      {{client(), nullptr, {}, {{"a", "b"}}}, "bridge Local client not set"},
      {{client(), client(), {}, {}}, "bridge rules not set"},
      {{client(), client(), {{"a", "b"}}, {}}, "dialed"},  // valid: the local client's result
  };
  for (auto& c : cases) EXPECT_EQ(RunSync(c.b.Serve(Context())).Text(), c.want);
}

// The local client on the real broker, the remote broker played by the test.
TEST_F(Broker, TheDefaultRuleForwardsLocalEventsToTheRemoteTopic) {
  policies_["bridge"] = Make({"ev/#"}, {});
  policies_["any"] = Make({}, {"#"});
  auto [remoteEnd, brokerEnd] = pipe::NewPair({"in", "remote"}, {"in", "cloud"});
  Bridge b;
  b.Remote = std::make_shared<Client>();
  // A second dial fails, and Client::Serve returns on a dial error instead of reconnecting.
  b.Remote->Dial = [end = remoteEnd, used = false](Context) mutable -> Task<Result<StreamPtr>> {
    if (used) co_return std::unexpected(Error::New("one connection only"));
    used = true;
    co_return std::make_shared<mqttio::Conn>(end, mqttio::Config{.ClientId = "thing"});
  };
  b.Local = std::make_shared<Client>();
  // With Config set, Client::Serve sends CONNECT and requires a CONNACK as the first packet on the
  // local connection.
  b.Local->Config = std::make_shared<mqttio::Config>(mqttio::Config{.Clean = true, .ClientId = "bridge", .User = "bridge"});
  b.Local->Dial = [this](Context ctx) { return net_->Dial(ctx, "bridge", "hub"); };
  // The format has no %t, so every matching local topic is republished to one fixed remote topic.
  b.FromLocal = {{"ev/#", "$aws/rules/events_activity"}};
  auto [ctx, cancel] = WithCancel(Context());
  auto served = asio::co_spawn(IoExecutor(), b.Serve(ctx), asio::use_future);
  ASSERT_TRUE(EventuallyLogged("bridge connected"));
  ASSERT_TRUE(EventuallyLogged("resend done"));

  auto pub = Connect("p", "any");
  Send(pub, [](mqttio::Encoder& e) { return e.Publish(0, {"ev", "no rule", 0, 0}); });
  Send(pub, [](mqttio::Encoder& e) { return e.Publish(0x02, {"ev/sys/x", "event", 1, 3}); });
  // Reads the next packet the bridge wrote on the remote broker's end of the pipe.
  auto forwarded = Next(brokerEnd);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->Type, mqttio::PUBLISH);
  EXPECT_EQ(forwarded->Text.Topic, "$aws/rules/events_activity");
  EXPECT_EQ(forwarded->Text.Body, mqttio::Bytes("event"));
  EXPECT_EQ(forwarded->Text.QoS, 0);  // the broker delivers unstored copies as QoS 0
  cancel();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  // After cancel, Client::Serve returns an empty Error because its context is done, and the bridge
  // passes that result on.
  EXPECT_FALSE(served.get());
}

}  // namespace
}  // namespace hya::mqtt
