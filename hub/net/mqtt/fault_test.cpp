// Write and read failures injected into real connections of the broker and the
// client: each ends only its own connection, with its logged reason, leaves no
// task behind, and bystanders keep being served.
#include <future>

#include <gtest/gtest.h>

#include "net/mqtt/client.hpp"
#include "net/mqtt/tunnel.hpp"
#include "testing/broker_fixture.hpp"
#include "testing/fault_stream.hpp"

namespace hya::mqtt {
namespace {

using namespace std::chrono_literals;
using testing::ErrInjected;
using testing::Faults;

// The broker with a second listener whose first accepted stream carries faults.
class FaultyBroker : public Broker {
 public:
  using Broker::Connect;
  using Broker::Send;

 protected:
  // overSocket: the faulty listener is a Unix socket's rather than the in-process network's.
  void ServeFaulty(Faults faults, bool overSocket = false) {
    ListenerPtr inner;
    if (overSocket) {
      faultyDir_.emplace("faulty");
      setenv("HYA_PIPE_DIR", faultyDir_->path.c_str(), 1);
      auto l = ipc::Listen("faulty");
      unsetenv("HYA_PIPE_DIR");
      ASSERT_TRUE(l) << l.error().Text();
      inner = *l;
      faultySocket_ = inner->Addr().text;
    } else {
      inner = *net_->Listen("faulty");
    }
    auto faulty = std::make_shared<testing::FaultListener>(inner, [faults](int n) { return n == 1 ? faults : Faults{}; });
    servingFaulty_ = asio::co_spawn(IoExecutor(), server_.Serve(faulty), asio::use_future);
  }
  StreamPtr DialFaulty(const std::string& from) {
    auto conn = faultySocket_.empty() ? RunSync(net_->Dial(Context(), from, "faulty"))
                                      : RunSync(ipc::Dial(Context(), "pipe", faultySocket_));
    EXPECT_TRUE(conn);
    return conn ? *conn : nullptr;
  }
  // The bystander still gets what is published after the fault.
  void BystanderIsServed(const StreamPtr& bystander) {
    auto pub = Connect("after", "pub");
    Send(pub, [](mqttio::Encoder& e) { return e.Publish(0, {"ev/after", "still here", 0, 0}); });
    for (;;) {  // what the faulty client published may come first
      auto got = Next(bystander);
      ASSERT_TRUE(got) << got.error().Text();
      if (got->Text.Topic == "ev/after") break;
    }
    (void)pub->Close();  // the test's own end
  }
  // Only the bystander's connection is left: the faulty one's tasks have all ended.
  bool OnlyBystanderLeft() {
    return Eventually([&] { return server_.Running() == "mqtt connection x1"; });
  }
  void TearDown() override {
    Broker::TearDown();
    ASSERT_EQ(servingFaulty_.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(servingFaulty_.get());
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    std::string all;
    for (const auto& l : log_) all += l + "\n";
    return all;
  }
  std::future<Error> servingFaulty_;
  std::optional<testing::TempDir> faultyDir_;
  std::string faultySocket_;
};

struct WriteFault {
  const char* name;
  Faults faults;
  std::string user;
  std::function<void(FaultyBroker&, const StreamPtr&)> provoke;  // on the faulty connection
  std::string logged;  // the failure line of the broker, if any
};

void PrintTo(const WriteFault& f, std::ostream* os) { *os << f.name; }

// Each fault over the in-process network (a writing task of the client's writes) and over a
// socket (an idle client is written to by whoever routes to it).
class FailedWrite : public FaultyBroker, public ::testing::WithParamInterface<std::tuple<WriteFault, bool>> {};

const WriteFault kWriteFaults[] = {
    {"CONNACK", {.failWrite = 1}, "pub", nullptr, ""},
    {"PUBACK", {.failWrite = 2}, "pub",
       [](FaultyBroker& b, const StreamPtr& c) {
         b.Send(c, [](mqttio::Encoder& e) { return e.Publish(0x02, {"ev/nobody", "x", 1, 7}); });
       },
       "f < puback[0007] (failed: testing: injected fault)"},
    {"PUBLISH cut part-way", {.failWrite = 2, .writeBeforeFailing = 3}, "sub",
       [](FaultyBroker& b, const StreamPtr&) {
         auto pub = b.Connect("p", "pub");
         b.Send(pub, [](mqttio::Encoder& e) { return e.Publish(0, {"ev/cut", "a message cut short", 0, 0}); });
       },
       "f < qos0 ev/cut (failed: testing: injected fault)"},
};

INSTANTIATE_TEST_SUITE_P(Broker, FailedWrite, ::testing::Combine(::testing::ValuesIn(kWriteFaults), ::testing::Bool()),
                         [](const auto& info) { return std::to_string(info.index); });

TEST_P(FailedWrite, EndsOnlyItsConnection) {
  const auto& [c, overSocket] = GetParam();
  SCOPED_TRACE(std::string(c.name) + (overSocket ? " over a socket" : " in process"));
  {
    ServeFaulty(c.faults, overSocket);
    auto bystander = Connect("b", "sub");
    auto conn = DialFaulty("f");
    mqttio::Config settings{.Clean = true, .ClientId = "f", .User = c.user};
    Error handshake = RunSync(mqttio::Connect(*conn, settings));
    if (c.provoke) {
      ASSERT_FALSE(handshake);
      c.provoke(*this, conn);
    }
    auto ended = Next(conn);  // the broker closes the connection, having sent nothing more
    EXPECT_TRUE(!ended && !ended.error().Is(ErrTimeout));
    if (!c.logged.empty()) { EXPECT_TRUE(EventuallyLogged(c.logged)); }
    EXPECT_TRUE(EventuallyLoggedEnding(": testing: injected fault"));
    EXPECT_TRUE(EventuallyLogged("f disconnected"));
    (void)conn->Close();
    BystanderIsServed(bystander);
    EXPECT_TRUE(OnlyBystanderLeft()) << server_.Running();
  }
}

TEST_F(FaultyBroker, ATunnelEndThatFailsMidCopyEndsBothEnds) {
  ServeFaulty({.failWrite = 2, .writeBeforeFailing = 2});  // the creator: CONNACK, then the relayed bytes
  auto bystander = Connect("b", "sub");
  const std::string will = R"({"Token":"tok"})";
  auto creator = DialFaulty("creator");
  ASSERT_FALSE(RunSync(mqttio::Connect(*creator, {.ClientId = "t1", .Topic = std::string(kTunnelCreate), .Will = will,
                                                  .User = "pub"})));
  auto connector = Dial("connector");
  ASSERT_TRUE(Eventually([&] { return Logged("t1 createTunnel"); }));
  ASSERT_FALSE(RunSync(mqttio::Connect(*connector, {.ClientId = "t2", .Topic = std::string(kTunnelConnect), .Will = will,
                                                    .User = "pub"})));
  auto write = [](StreamPtr s) -> Task<Result<std::size_t>> {
    std::string bytes = "hello through the tunnel";
    co_return co_await s->Write(asio::buffer(bytes));
  };
  auto written = asio::co_spawn(IoExecutor(), write(connector), asio::use_future);
  // The creator's end gets the two bytes that went through before the failure.
  char b[64];
  creator->SetReadDeadline(Clock::now() + 5s);
  auto n = RunSync(creator->Read(asio::buffer(b)));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(b, *n), "he");
  ASSERT_EQ(written.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(EventuallyLoggedEnding(": tunnel: testing: injected fault")) << Log();
  EXPECT_TRUE(EventuallyLogged("t2 disconnected"));
  connector->SetReadDeadline(Clock::now() + 5s);
  auto ended = RunSync(connector->Read(asio::buffer(b)));
  EXPECT_TRUE(!ended && !ended.error().Is(ErrTimeout));
  // The creator's own direction ends with its next write, as for any closed end.
  EXPECT_TRUE(RunSync(write(creator)));
  EXPECT_TRUE(EventuallyLogged("t1 disconnected"));
  BystanderIsServed(bystander);
  EXPECT_TRUE(OnlyBystanderLeft()) << server_.Running();
}

// A client whose SUBSCRIBE cannot be written drops the connection and goes
// offline instead of running on without its subscriptions.
TEST_F(Broker, AClientWhoseSubscribeFailsGoesOffline) {
  auto client = std::make_shared<Client>();
  client->SubsQoS0 = {"ev/#"};
  client->Dial = [this](Context) -> Task<Result<StreamPtr>> {
    auto conn = co_await net_->Dial(Context(), "c", "hub");
    if (!conn) co_return std::unexpected(conn.error());
    mqttio::Config settings{.Clean = true, .ClientId = "c", .User = "sub"};
    if (Error e = co_await mqttio::Connect(**conn, settings)) co_return std::unexpected(e);
    auto faulty = std::make_shared<testing::FaultStream>(*conn, Faults{.failWrite = 1});  // the SUBSCRIBE
    co_return std::make_shared<mqttio::Conn>(faulty, settings);
  };
  auto [ctx, cancel] = WithCancel(Context());
  auto served = asio::co_spawn(IoExecutor(), client->Serve(ctx), asio::use_future);
  EXPECT_TRUE(EventuallyLogged("c disconnected"));
  EXPECT_TRUE(Eventually([&] { return !client->Status().Online; }));
  cancel();
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(served.get());
}

}  // namespace
}  // namespace hya::mqtt
