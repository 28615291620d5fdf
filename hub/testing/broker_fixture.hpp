// The broker on a private in-process network, for the broker's tests: one
// policy per user name, the log kept for inspection. Clients dial the
// in-process network, or a Unix socket of the broker after DialOverSockets.
#pragma once

#include <algorithm>
#include <optional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "encoding/config/config.hpp"
#include "net/ipc/ipc.hpp"
#include "net/mqtt/server.hpp"
#include "net/pipe/pipe.hpp"
#include "testing/temp_dir.hpp"

namespace hya::mqtt {

using namespace std::chrono_literals;
using mqttio::ControlPacket;

class Broker : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = pipe::NewNetwork("in");
    listener_ = *net_->Listen("hub");
    policies_["pub"] = Make({}, {"ev/#"});
    policies_["sub"] = Make({"ev/#"}, {});
    policies_["store"] = Make({"ev/#"}, {}, {"ev/#"});
    policies_["idle"] = Make({"ev/#"}, {});
    policies_["idle"]->IdleTimeout = config::Duration{200 * config::Duration::kMillisecond};
    server_.SetPolicy = [this](mqttio::Config& s, Stream&) -> Result<std::shared_ptr<Policy>> {
      auto it = policies_.find(s.User);
      auto pw = passwords_.find(s.User);
      if (it == policies_.end() || (pw != passwords_.end() && pw->second != s.Password))
        return std::unexpected(Error::New("hub: access denied: invalid credentials"));
      return it->second;
    };
    server_.Log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      if (log_.size() < 100000) log_.emplace_back(line);  // load tests log far more
    };
    for (auto& [name, p] : policies_) {
      config::Normalize(*p);
      server_.SetSessionByPolicy(name, *p);
    }
    serving_ = asio::co_spawn(IoExecutor(), server_.Serve(listener_), asio::use_future);
  }
  void TearDown() override {
    EXPECT_FALSE(server_.Close());
    ASSERT_EQ(serving_.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(serving_.get());  // a closed listener ends serving without error
    if (servingUnix_.valid()) {
      ASSERT_EQ(servingUnix_.wait_for(5s), std::future_status::ready);
      EXPECT_FALSE(servingUnix_.get());
    }
    // The server's tasks, and every task of its clients, end before the fixture that holds it goes.
    EXPECT_TRUE(RunSync(server_.Wait(5s))) << server_.Running();
  }
  static std::shared_ptr<Policy> Make(std::vector<std::string> receive, std::vector<std::string> publish,
                                      std::vector<std::string> store = {}) {
    auto p = std::make_shared<Policy>();
    p->Receive = std::move(receive);
    p->Publish = std::move(publish);
    p->Store = std::move(store);
    return p;
  }
  // Serves a Unix socket in a private pipe folder too; returns the socket's path.
  std::string ListenUnix() {
    pipeDir_.emplace("broker");
    setenv("HYA_PIPE_DIR", pipeDir_->path.c_str(), 1);
    auto l = ipc::Listen("hub");
    unsetenv("HYA_PIPE_DIR");
    EXPECT_TRUE(l) << l.error().Text();
    servingUnix_ = asio::co_spawn(IoExecutor(), server_.Serve(*l), asio::use_future);
    return (*l)->Addr().text;
  }
  // A connected client: the handshake done, CONNACK read.
  StreamPtr Connect(const std::string& id, const std::string& user, bool clean = true) {
    return Connect({.Clean = clean, .ClientId = id, .User = user});
  }
  StreamPtr Connect(mqttio::Config settings) {
    if (auto pw = passwords_.find(settings.User); pw != passwords_.end()) settings.Password = pw->second;
    auto conn = Dial(settings.ClientId);
    Error e = RunSync(mqttio::Connect(*conn, settings));
    EXPECT_FALSE(e) << e.Text();
    return conn;
  }
  // From now on, clients dial a Unix socket that the broker serves too.
  void DialOverSockets() { socketPath_ = ListenUnix(); }
  StreamPtr Dial(const std::string& from) {
    auto conn = socketPath_.empty() ? RunSync(net_->Dial(Context(), from, "hub"))
                                    : RunSync(ipc::Dial(Context(), "pipe", socketPath_));
    EXPECT_TRUE(conn) << conn.error().Text();
    return conn ? *conn : nullptr;
  }
  // The stored client "store" receives a QoS 1 message on topic and goes
  // without acknowledging it, so its session keeps the message.
  void LeaveUnacknowledged(const std::string& topic) {
    auto store = Connect("store", "store");
    auto pub = Connect("p", "pub");
    Send(pub, [&](mqttio::Encoder& e) { return e.Publish(0x02, {topic, "kept", 1, 7}); });
    ASSERT_TRUE(Next(store));
    EXPECT_FALSE(store->Close());
  }
  static Result<ControlPacket> Next(const StreamPtr& s, Clock::duration bound = 5s) {
    s->SetReadDeadline(Clock::now() + bound);
    mqttio::Decoder d(*s);
    return RunSync(d.Decode());
  }
  static void Send(const StreamPtr& s, std::function<Task<Error>(mqttio::Encoder&)> op) {
    auto run = [](StreamPtr s, std::function<Task<Error>(mqttio::Encoder&)> op) -> Task<Error> {
      mqttio::Encoder e(*s);
      co_return co_await op(e);
    };
    EXPECT_FALSE(RunSync(run(s, std::move(op))));
  }
  std::size_t LoggedTimes(const std::string& line) {
    std::lock_guard lock(log_mu_);
    return static_cast<std::size_t>(std::count(log_.begin(), log_.end(), line));
  }
  bool Logged(const std::string& line) { return LoggedWhere([&](std::string_view l) { return l == line; }); }
  bool LoggedWhere(const std::function<bool(std::string_view)>& match) {
    std::lock_guard lock(log_mu_);
    return std::any_of(log_.begin(), log_.end(), [&](const std::string& l) { return match(l); });
  }
  // Waits a little for a line the server logs after the client has seen its effect.
  bool EventuallyLogged(const std::string& line) {
    return Eventually([&] { return Logged(line); });
  }
  bool EventuallyLoggedEnding(const std::string& suffix) {
    return Eventually([&] { return LoggedWhere([&](std::string_view l) { return l.ends_with(suffix); }); });
  }
  static bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::shared_ptr<pipe::Network> net_;
  std::shared_ptr<pipe::Listener> listener_;
  std::map<std::string, std::shared_ptr<Policy>> policies_;
  Server server_;
  std::future<Error> serving_, servingUnix_;
  std::optional<testing::TempDir> pipeDir_;
  std::string socketPath_;  // set by DialOverSockets
  std::map<std::string, std::string> passwords_;  // users listed here must present the password
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

}  // namespace hya::mqtt
