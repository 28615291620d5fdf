// The hub and cli commands driven as their parent would drive them: the real
// executable with pipes on its standard streams and clients on its named pipe.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <regex>
#include <set>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "net/ipc/ipc.hpp"
#include "net/mqtt/mqttio/mqttio.hpp"
#include "net/mqtt/tunnel.hpp"
#include "testing/child.hpp"
#include "testing/dial_fixture.hpp"
#include "encoding/base64/base64.hpp"
#include "testing/temp_dir.hpp"

namespace hya::cmd {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

// The text of a hub configuration that also plays the operations settings.
constexpr std::string_view kTestConfig = R"({
  "Hub": {"Addr": "test-hub", "Policies": {
    "hya": {"Publish": ["ev/hya/#"], "Receive": ["cmd/hya/#"]},
    "ops": {"User": "ops.admin", "Publish": ["cmd/hya/#"]},
    "ops2": {"User": "ops.admin", "Receive": ["ev/#"]},
    "cli": {"User": "none", "Publish": ["#"], "Receive": ["mt/#"]},
    "watch": {"Publish": ["mt/#"], "Receive": ["#"]},
  }}
})";

// One auth/mqtt record from the hub's standard output; AuthRecords fills the fields in this order
// from the members Name, Network, Addr, User and Pass.
struct Auth {
  std::string name, network, addr, user, pass;
};

// Each test starts the hya-connect executable as a child, with HYA_PIPE_DIR pointing at a fresh
// temporary folder. Every pipe the hub makes therefore lands where the tests can check its address
// prefix and look for leftover sockets.
class HubCommand : public ::testing::Test {
 protected:
  // Fixture members are destroyed only after TearDown returns. Clearing here ends every child
  // while the folder its pipes live in still exists.
  void TearDown() override { children_.clear(); }  // before the folder goes
  // Returns the full path of the written file, which the tests pass to the hub or cli as its
  // configuration argument.
  std::string WriteFile(const std::string& name, std::string_view text) { return tmp_.Write(name, text); }
  // The reference stays valid while the vector grows, because each Child lives in its own
  // unique_ptr. It stays valid only until children_ is cleared.
  Child& Start(std::vector<std::string> args) {
    args.insert(args.begin(), testing::BinDir() + "/hya-connect");
    children_.push_back(std::make_unique<Child>(args, std::vector<std::string>{"HYA_PIPE_DIR=" + dir_.string()}));
    return *children_.back();
  }
  // Reads the hub's records up to "running" and the auth records that follow it.
  static std::vector<Auth> AuthRecords(Child& hub, std::size_t count) {
    // If a read times out or the stream ends, the loop stops early and returns fewer than count
    // records. Every caller asserts the size, so a short result fails the test.
    std::vector<Auth> out;
    auto first = hub.ReadLine(Child::kStdout, 10s);
    EXPECT_EQ(first, R"({"Topic":"running"})");
    while (out.size() < count) {
      auto line = hub.ReadLine(Child::kStdout, 10s);
      if (!line) break;
      // at() throws when a member is missing, so a record without Name, Network, Addr, User or
      // Pass ends the test with an exception rather than a soft failure.
      auto r = boost::json::parse(*line).as_object();
      EXPECT_EQ(r.at("Topic"), "auth/mqtt");
      auto text = [&](const char* k) { return std::string(r.at(k).as_string()); };
      out.push_back({text("Name"), text("Network"), text("Addr"), text("User"), text("Pass")});
    }
    return out;
  }
  // A line on the stream that contains part, within the time.
  static bool Awaits(Child& c, Child::Out which, const std::string& part, milliseconds bound = 10s) {
    // One deadline covers all reads. Each ReadLine gets only the time left, so many non-matching
    // lines cannot stretch the wait past bound. Lines that do not match are consumed and lost to
    // later reads.
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      auto line = c.ReadLine(which, std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now()));
      if (!line) return false;
      if (line->find(part) != std::string::npos) return true;
    }
    return false;
  }
  static Result<StreamPtr> Connect(const std::string& addr, mqttio::Config settings) {
    // The dial and the MQTT handshake each have five seconds. The read deadline is cleared
    // afterwards so later reads on the returned stream do not inherit it.
    auto conn = RunSync(ipc::Dial(WithTimeout(Context(), 5s).first, "unix", addr));
    if (!conn) return conn;
    (*conn)->SetReadDeadline(Clock::now() + 5s);
    // On a refused or failed handshake, the error is returned and the dialed stream is dropped.
    // This is how the admission cases see has_value() false.
    if (Error e = RunSync(mqttio::Connect(**conn, settings))) return std::unexpected(e);
    (*conn)->SetReadDeadline({});
    return conn;
  }
  static Result<mqttio::ControlPacket> Next(const StreamPtr& s) {
    // A fresh Decoder is built on every call, so no decoder state carries over between packets. A
    // timeout shows up as an error in the Result.
    s->SetReadDeadline(Clock::now() + 5s);
    mqttio::Decoder d(*s);
    return RunSync(d.Decode());
  }
  // The next message on topic (others are skipped), within the time.
  static std::optional<std::string> NextOn(const StreamPtr& s, const std::string& topic, milliseconds bound = 10s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      // The read deadline is recomputed from the shared bound before each packet. Packets of any
      // other type or topic, such as a PUBACK, are discarded on the way.
      s->SetReadDeadline(Clock::now() + (until - std::chrono::steady_clock::now()));
      mqttio::Decoder d(*s);
      auto p = RunSync(d.Decode());
      if (!p) return std::nullopt;
      if (p->Type == mqttio::PUBLISH && p->Text.Topic == topic) return std::string(p->Text.Body.View());
    }
    return std::nullopt;
  }
  static void Publish(const StreamPtr& s, mqttio::Text t) {
    // The coroutine takes the stream and text by value, so its own copies live until RunSync
    // returns. Flags 0x02 set QoS 1 in the PUBLISH fixed header; every other QoS is sent as 0.
    auto run = [](StreamPtr s, mqttio::Text t) -> Task<Error> {
      mqttio::Encoder e(*s);
      co_return co_await e.Publish(t.QoS == 1 ? 0x02 : 0, std::move(t));
    };
    // Error converts to false on success, so any encoding or write failure marks the test failed
    // without stopping it.
    EXPECT_FALSE(RunSync(run(s, std::move(t))));
  }

  // tmp_ must be declared before dir_ because dir_ is initialised from tmp_.path, and members are
  // initialised in declaration order.
  testing::TempDir tmp_{"hub_test"};
  fs::path dir_ = tmp_.path;
  std::vector<std::unique_ptr<Child>> children_;
};

TEST_F(HubCommand, BuiltInConfigurationAnnouncesItsUsersAndAdmitsOnlyTheirCredentials) {
  // With no configuration argument the hub uses its built-in one, which the assertions below
  // require to announce exactly the users sim and hya.
  Child& hub = Start({"hub"});
  auto records = AuthRecords(hub, 2);
  ASSERT_EQ(records.size(), 2u);
  std::map<std::string, Auth> byUser;
  for (const auto& r : records) byUser[r.user] = r;
  ASSERT_EQ(byUser.size(), 2u);
  ASSERT_TRUE(byUser.contains("sim") && byUser.contains("hya"));
  const Auth& hya = byUser["hya"];
  EXPECT_EQ(hya.name, "hya");
  EXPECT_EQ(hya.network, "pipe");
  // The pipe is created inside dir_ because of HYA_PIPE_DIR, with a name starting
  // "hya-connect-hub-".
  EXPECT_TRUE(hya.addr.starts_with((dir_ / "hya-connect-hub-").string())) << hya.addr;
  EXPECT_EQ(hya.pass.size(), 22u);
  EXPECT_NE(hya.pass, byUser["sim"].pass);

  struct Case {
    std::string id, user, password;
    bool admitted;
  };
  // The cases check that an exact password is required, that the user must match, and that user
  // "none" with password "anon" is admitted for client id "cli:7" but refused for "bridge".
  const Case cases[] = {
      {"hya", "hya", hya.pass, true},
      {"hya", "hya", hya.pass + "x", false},
      {"hya", "nobody", hya.pass, false},
      {"bridge", "none", "anon", false},
      {"cli:7", "none", "anon", true},
  };
  for (const auto& c : cases) {
    // Clean is false for every case, so admission is tested with a lasting session requested.
    auto conn = Connect(hya.addr, {.Clean = false, .ClientId = c.id, .User = c.user, .Password = c.password});
    EXPECT_EQ(conn.has_value(), c.admitted) << c.id << "/" << c.user;
    if (conn) { EXPECT_FALSE((*conn)->Close()); }
  }
  // With no cloud configured, the bridge only repeats the agent's record.
  while (auto line = hub.ReadLine(Child::kStdout, 100ms)) {
    auto r = boost::json::parse(*line).as_object();
    EXPECT_EQ(r.at("User"), "hya") << *line;
    EXPECT_EQ(r.at("Pass").as_string(), hya.pass) << *line;
  }
  // End of input is one of the ways to end the hub; it must then print "exiting" and exit with
  // status 0.
  hub.CloseStdin();
  EXPECT_EQ(hub.ReadLine(Child::kStdout, 10s), R"({"Topic":"exiting"})");
  EXPECT_EQ(hub.Wait(10s), 0);
  // ReadAll is called after the exit, so it gets the whole standard error: the denial of "nobody",
  // the cli connection, and the metric report counting one connection for user "none".
  std::string err = hub.ReadAll(Child::kStderr, 5s);
  EXPECT_NE(err.find(": hub: access denied: invalid credentials: nobody"), std::string::npos) << err;
  EXPECT_NE(err.find("cli:7 connected"), std::string::npos);
  EXPECT_NE(err.find("\"mqtt.connected/none\": 1"), std::string::npos) << err;
}

TEST_F(HubCommand, PoliciesRouteBetweenAdmittedClientsAndCliPublishesItsLines) {
  // kTestConfig has five policies, but ops and ops2 share the user ops.admin. The policy cli uses
  // "none", which adds no record, so three records are expected: hya, ops.admin and watch.
  Child& hub = Start({"hub", WriteFile("hub.json", kTestConfig)});
  auto records = AuthRecords(hub, 3);
  ASSERT_EQ(records.size(), 3u);
  std::map<std::string, Auth> byUser;
  for (const auto& r : records) byUser[r.user] = r;
  ASSERT_EQ(byUser.size(), 3u) << "two policies of one user share one record";
  EXPECT_EQ(byUser["ops.admin"].name, "ops");
  // Every record names the same pipe, so the first one's address serves all clients.
  const std::string addr = records[0].addr;

  auto hya = Connect(addr, {.Clean = true, .ClientId = "hya", .User = "hya", .Password = byUser["hya"].pass});
  auto ops = Connect(addr, {.Clean = true, .ClientId = "ops:1", .User = "ops.admin", .Password = byUser["ops.admin"].pass});
  auto watch = Connect(addr, {.Clean = true, .ClientId = "watch", .User = "watch", .Password = byUser["watch"].pass});
  ASSERT_TRUE(hya && ops && watch);
  // ops may publish cmd/hya/#. Both hya (receives cmd/hya/#) and watch (receives #) must get the
  // message.
  Publish(*ops, {"cmd/hya/go", "now", 0, 0});
  auto cmd = Next(*hya);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->Text.Topic, "cmd/hya/go");
  EXPECT_EQ(Next(*watch)->Text.Topic, "cmd/hya/go");
  // hya's event reaches watch through its Receive "#". Nothing else admitted here receives ev/#.
  Publish(*hya, {"ev/hya/x", "e", 0, 0});
  EXPECT_EQ(Next(*watch)->Text.Topic, "ev/hya/x");

  // cli reaches the hub by the pipe's full name.
  Child& cli = Start({"cli", WriteFile("cli.json", R"({"Hub": {"Addr": ")" + addr + R"("}})")});
  // The hub logs the cli's connection, but that alone does not mean the cli is ready to forward
  // lines.
  ASSERT_TRUE(Awaits(hub, Child::kStderr, "cli connected"));
  // Once cli prints what it receives, its queue to the hub is open.
  for (int i = 0; i < 50; ++i) {
    Publish(*watch, {"mt/ready", "yes", 0, 0});
    if (Awaits(cli, Child::kStderr, "Topic:  mt/ready", 200ms)) break;
  }
  // The first space splits a line into topic and body. "get/hub/version" gives an empty body, "a b
  // c" gives topic "a" with body "b c", and the empty line gives an empty topic and body.
  ASSERT_TRUE(cli.Write("get/hub/version\na b c\n\n"));
  std::vector<std::pair<std::string, std::string>> got;
  while (got.size() < 3) {
    auto m = Next(*watch);
    ASSERT_TRUE(m) << got.size();
    if (m->Text.Topic == "mt/ready") continue;  // the watcher receives its own messages too
    got.emplace_back(m->Text.Topic, std::string(m->Text.Body.View()));
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"get/hub/version", ""}, {"a", "b c"}, {"", ""}}));
  // Only the cli's ending within ten seconds is checked; the hub, ended after it, must still exit
  // with 0.
  cli.Signal(SIGTERM);
  EXPECT_TRUE(cli.Wait(10s));
  hub.Signal(SIGTERM);
  EXPECT_EQ(hub.Wait(10s), 0);
}

TEST_F(HubCommand, StartUpFailuresAreReportedAsExiting) {
  struct Case {
    std::string name, operations, message;
  };
  // A truncated JSON document, used as the hub configuration named by Secfile.
  const std::string bad = WriteFile("bad.json", "{\"Hub\": ");
  const Case cases[] = {
      {"hub configuration not json", R"({"Secfile": ")" + bad + R"("})", "config: "},
      {"RootCA without certificates", R"({"Secfile": "<builtin>", "RootCA": "not a certificate"})",
       "boot: " + (dir_ / "ops.json").string() + ":1:36: no PEM certificates found in 'RootCA' field"},
  };
  for (const auto& c : cases) {
    // ops.json is rewritten at the same path for each case, which the RootCA message relies on
    // since it names that path with a line and column.
    Child& hub = Start({"hub", WriteFile("ops.json", c.operations)});
    // Even a start that fails prints "exiting" on standard output before exiting with status 1.
    EXPECT_EQ(hub.ReadLine(Child::kStdout, 10s), R"({"Topic":"exiting"})") << c.name;
    EXPECT_EQ(hub.Wait(10s), 1) << c.name;
    EXPECT_NE(hub.ReadAll(Child::kStderr, 5s).find(c.message), std::string::npos) << c.name;
  }
}

// A bad configuration ends the hub before it listens, with status 1 and one
// line that says which file, where in it and what is wrong.
TEST_F(HubCommand, ConfigurationErrorsNameTheFileLineAndColumnAndEndTheHubFirst) {
  struct Case {
    std::string name, config, message;  // message: after "config: <file>:"
  } cases[] = {
      {"negative StoreSize", "{\"Hub\": {\"Policies\": {\"x\": {\"Store\": [\"#\"], \"StoreSize\": -1}}}}",
       "1:58: Hub.Policies.x.StoreSize: -1 is below the minimum 0"},
      {"ChanSize above its maximum", "{\"Hub\": {\n  \"Policies\": {\n    \"x\": {\"ChanSize\": 2000000}}}}",
       "3:23: Hub.Policies.x.ChanSize: 2000000 is above the maximum 1000000"},
      {"StoreTTL below its minimum", "{\"Hub\": {\"Policies\": {\"x\": {\"StoreTTL\": -3}}}}",
       "1:41: Hub.Policies.x.StoreTTL: -3 is below the minimum 0"},
      {"negative IdleTimeout", "{\"Hub\": {\"Policies\": {\"x\": {\"IdleTimeout\": \"-1s\"}}}}",
       "1:44: Hub.Policies.x.IdleTimeout: -1s is below the minimum 0s"},
      {"StoreSize beyond an integer", "{\"Hub\": {\"Policies\": {\"x\": {\"StoreSize\": 4294967296}}}}",
       "1:42: json: number 4294967296 out of range for field StoreSize"},
      {"a string for a number", "{\"Hub\": {\"Policies\": {\"x\": {\"ChanSize\": \"10\"}}}}",
       "1:41: json: cannot unmarshal string into field ChanSize of type integer"},
      {"missing comma", "{\n  \"Hub\": {\n    \"Addr\": \"a\"\n    \"Policies\": {}}}",
       "4:5: json: syntax error at offset 33"},
      {"truncated", "{\"Hub\": ", "1:9: json: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sec = WriteFile("sec.json", c.config);
    Child& hub = Start({"hub", WriteFile("ops.json", R"({"Secfile": ")" + sec + R"("})")});
    EXPECT_EQ(hub.ReadLine(Child::kStdout, 10s), R"({"Topic":"exiting"})");
    EXPECT_EQ(hub.Wait(10s), 1);
    // Standard error must hold exactly this one line and nothing else, not even a metric report.
    EXPECT_EQ(hub.ReadAll(Child::kStderr, 5s), "config: " + sec + ":" + c.message + "\n");
    // No socket in the pipe folder shows the hub ended before listening.
    for (const auto& e : fs::directory_iterator(dir_)) EXPECT_FALSE(e.is_socket()) << "nothing listened: " << e.path();
  }
  // The operations file itself.
  const std::string ops = WriteFile("ops.json", "{\"Secfile\": \"<builtin>\",\n \"RootCAFiles\": \"/a\"}");
  Child& hub = Start({"hub", ops});
  // Only the status and standard error are checked here, and the message carries no "config: "
  // prefix.
  EXPECT_EQ(hub.Wait(10s), 1);
  EXPECT_EQ(hub.ReadAll(Child::kStderr, 5s),
            ops + ":2:17: json: cannot unmarshal string into field RootCAFiles of type array\n");
}

// A member no field takes is named once, with the field it is closest to, and the hub runs.
TEST_F(HubCommand, UnknownMembersAreWarnedOfOnceEachAndTheHubRuns) {
  const std::string ops = WriteFile("ops.json", R"({"Secfile": "", "Secfiles": 1,
  "Hub": {"Addr": "warned", "Polices": {}, "Policies": {"hya": {"Publish": ["ev/#"], "Recieve": []}}}})");
  Child& hub = Start({"hub", ops});
  // The one policy, hya, gives the one record. Reaching it shows the warnings did not stop the
  // hub.
  ASSERT_EQ(AuthRecords(hub, 1).size(), 1u);
  hub.Signal(SIGTERM);
  EXPECT_EQ(hub.Wait(10s), 0);
  std::string err = hub.ReadAll(Child::kStderr, 5s);
  for (const std::string& line : std::vector<std::string>{
           ops + R"(:1:29: unknown member "Secfiles" ignored (closest known member: "Secfile"))",
           ops + R"(:2:40: unknown member "Hub.Polices" ignored (closest known member: "Policies"))",
           ops + R"(:2:97: unknown member "Hub.Policies.hya.Recieve" ignored (closest known member: "Receive"))"}) {
    EXPECT_NE(err.find("config: warning: " + line + "\n"), std::string::npos) << line << "\n" << err;
  }
  // Each record ignores the members the other takes without a warning, so neither "Hub" nor
  // "Secfile" may be reported.
  EXPECT_EQ(err.find("\"Hub\" ignored"), std::string::npos) << "a member the other record takes";
  EXPECT_EQ(err.find("\"Secfile\" ignored"), std::string::npos);
}

// Every way the hub is told to end, with a client connected that has just been
// answered, a subscriber holding unacknowledged stored copies, and a tunnel
// waiting for its other end: status 0, "exiting" the last record, the metric
// report the last text on standard error, every time.
TEST_F(HubCommand, EveryEndIsOrderlyWithWorkInFlight) {
  // No policy names a User, so each announced user equals its policy name: c, s and t, as looked
  // up below. Policy s stores c/# up to ten copies.
  constexpr std::string_view kConfig = R"({"Hub": {"Addr": "end-hub", "Policies": {
    "c": {"Publish": ["c/#"], "Receive": ["c/#"]},
    "s": {"Receive": ["c/#"], "Store": ["c/#"], "StoreSize": 10},
    "t": {"Publish": ["t/#"]}}}})";
  const std::string config = WriteFile("end.json", kConfig);
  struct Trigger {
    const char* name;
    std::function<void(Child&)> end;
  };
  const Trigger triggers[] = {
      {"end of input", [](Child& hub) { hub.CloseStdin(); }},
      {"goodbye", [](Child& hub) { hub.Write(R"({"Topic":"goodbye"})" "\n"); }},
      {"SIGINT", [](Child& hub) { hub.Signal(SIGINT); }},
      {"SIGTERM", [](Child& hub) { hub.Signal(SIGTERM); }},
  };
  // HYA_END_ROUNDS overrides the default of 50 rounds per trigger. A value atoi cannot read gives
  // 0, and then no rounds run.
  const int rounds = std::getenv("HYA_END_ROUNDS") ? std::atoi(std::getenv("HYA_END_ROUNDS")) : 50;
  for (const auto& trigger : triggers) {
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(std::string(trigger.name) + ", round " + std::to_string(round));
      Child& hub = Start({"hub", config});
      auto records = AuthRecords(hub, 3);
      ASSERT_EQ(records.size(), 3u);
      std::map<std::string, Auth> by;
      for (const auto& r : records) by[r.user] = r;
      const std::string& addr = by["c"].addr;

      // The storing subscriber connects and then is never read, so the copies the hub sends it
      // stay unacknowledged when the end comes.
      auto sub = Connect(addr, {.ClientId = "s", .User = "s", .Password = by["s"].pass});
      ASSERT_TRUE(sub);  // never reads: its stored copies stay in flight
      // This connection carries a tunnel-create topic and a pending token, standing as a tunnel
      // whose other end never arrives.
      auto tunnel = Connect(addr, {.ClientId = "t:1", .Topic = std::string(mqtt::kTunnelCreate),
                                   .Will = R"({"Token":"pending"})", .User = "t", .Password = by["t"].pass});
      ASSERT_TRUE(tunnel);
      auto c = Connect(addr, {.ClientId = "c", .User = "c", .Password = by["c"].pass});
      ASSERT_TRUE(c);
      auto run = [](StreamPtr s) -> Task<Error> {
        mqttio::Encoder e(*s);
        // Twenty QoS 1 messages, ids 1 to 20, are followed by a ping. The PINGRESP then marks that
        // the hub has handled all of them, since c receives c/# and its own copies arrive too.
        for (std::uint16_t id = 1; id <= 20; ++id) {
          mqttio::Text t{"c/x", "in flight", 1, id};  // named: g++ 12 mishandles temporaries in co_await
          if (Error err = co_await e.Publish(0x02, std::move(t))) co_return err;
        }
        co_return co_await e.Ping();
      };
      ASSERT_FALSE(RunSync(run(*c)));
      for (;;) {  // PUBACKs of the copies c receives itself may come first
        auto p = Next(*c);
        ASSERT_TRUE(p);
        if (p->Type == mqttio::PINGRESP) break;
      }

      trigger.end(hub);
      const auto status = hub.Wait(10s);
      // The standard error is printed only when the status is wrong, to show why the hub did not
      // exit cleanly.
      ASSERT_EQ(status, 0) << hub.ReadAll(Child::kStderr, 5s);
      std::string out = hub.ReadAll(Child::kStdout, 5s);
      while (!out.empty() && out.back() == '\n') out.pop_back();
      EXPECT_TRUE(out.ends_with(R"({"Topic":"exiting"})")) << out;
      const std::string err = hub.ReadAll(Child::kStderr, 5s);
      // The report begins with a line of its own, "{"; no log line looks like that.
      const auto report = err.starts_with("{\n") ? 0 : err.find("\n{\n") + 1;
      ASSERT_NE(report, 0u) << err;
      boost::system::error_code ec;
      // The whole rest of standard error is parsed as one value, so any text after the report
      // makes the parse fail and sets ec.
      auto parsed = boost::json::parse(err.substr(report), ec);  // nothing may follow the report
      EXPECT_FALSE(ec) << err.substr(report);
      EXPECT_TRUE(parsed.is_object() && parsed.as_object().contains("metric")) << err.substr(report);
      // The round's hub is destroyed here, which leaves the reference hub dangling; the next round
      // starts a new one.
      children_.clear();
    }
  }
}


// The hub's bridge: its control topics answered to a local client, and its
// remote side reaching a TLS mosquitto that plays the cloud.
class HubBridge : public HubCommand {
 protected:
  // Only the policy ops is announced, so SetUp expects one record. The bridge policy, with user
  // "hub", is the bridge's own local client: it receives the get/set control topics and ev/#,
  // stores ev/#, and publishes the mt/hub answers and cmd/hya commands.
  static constexpr std::string_view kConfig = R"({
    "Hub": {"Addr": "bridge-hub",
      "Bridge": {"Remote": {"SubsQoS1": ["cmd/hyagent/%c/req/#"]},
                 "FromLocal": [{"Filter": "ev/#", "Format": "$aws/rules/events_activity"}],
                 "FromRemote": [{"Filter": "cmd/hyagent/+/req/#", "Format": "cmd/hya/cloud"}]},
      "Policies": {
        "bridge": {"User": "hub", "Publish": ["mt/hub/#", "cmd/hya/#"], "Receive": ["get/hub/#", "set/hub/#", "ev/#"],
                   "Store": ["ev/#"]},
        "ops": {"Publish": ["get/hub/#", "set/hub/#", "ev/#"], "Receive": ["mt/hub/#", "cmd/hya/#"]},
      }}
  })";

  // Starts the hub and connects the local client "ops".
  void SetUp() override {
    // A fatal assertion here makes gtest skip the test body, so every HubBridge test can rely on
    // hub_, addr_, opsPass_ and ops_.
    hub_ = &Start({"hub", WriteFile("hub.json", kConfig)});
    auto records = AuthRecords(*hub_, 1);
    ASSERT_EQ(records.size(), 1u);
    addr_ = records[0].addr;
    opsPass_ = records[0].pass;
    auto c = Connect(addr_, {.Clean = true, .ClientId = "ops", .User = "ops", .Password = opsPass_});
    ASSERT_TRUE(c) << c.error().Text();
    ops_ = *c;
  }
  // Asks the hub on a control topic and returns its answer on answerTopic (the
  // question is repeated while the bridge's local client may still be connecting).
  std::optional<std::string> Ask(const std::string& topic, const std::string& answerTopic) {
    // Up to 20 tries of 500 ms each. Packets on other topics, and answers to earlier tries, may be
    // dropped or remain queued for later reads.
    for (int i = 0; i < 20; ++i) {
      Publish(ops_, {topic, "ignored", 0, 0});
      if (auto answer = NextOn(ops_, answerTopic, 500ms)) return answer;
    }
    return std::nullopt;
  }
  boost::json::object RemoteStatus() {
    auto body = Ask("get/hub/bridge/remote", "mt/hub/bridge/remote");
    // An empty object when no answer came. Indexing it with operator[] then inserts null members,
    // so the checks fail instead of throwing.
    if (!body) return {};
    return boost::json::parse(*body).as_object();
  }
  // Pushes a dialer configuration until the hub's log shows want (each push
  // wakes a dial that waits between races; one busy starting a race misses it).
  bool Configure(const std::string& net, const std::string& want) {
    for (int i = 0; i < 10; ++i) {
      // net is pasted as raw JSON into the Net member, so it must already be valid JSON.
      Publish(ops_, {"set/hub/bridge/config/json", R"({"Net": )" + net + "}", 0, 0});
      if (Awaits(*hub_, Child::kStderr, want, 2s)) return true;
    }
    return false;
  }
  // Returns s as a JSON string literal, quoted and escaped by boost::json.
  static std::string Q(std::string_view s) { return boost::json::serialize(boost::json::value(s)); }

  // Points into children_, so it stays valid until TearDown clears the children.
  Child* hub_ = nullptr;
  std::string addr_, opsPass_;
  StreamPtr ops_;
};

TEST_F(HubBridge, AnswersItsControlTopicsAndReportsDialFailuresWhileOffline) {
  // The version answer is a JSON string, which is why the expected text carries its quotes.
  EXPECT_EQ(Ask("get/hub/version", "mt/hub/version"), "\"0.150.f7f4f4d\"");
  auto metrics = Ask("get/hub/metrics", "mt/hub/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_TRUE(boost::json::parse(*metrics).as_object().contains("metric")) << *metrics;

  // A configuration with no Servers is refused with a log line naming the control topic. Plain
  // text that is not JSON is likewise logged under that topic.
  Publish(ops_, {"set/hub/bridge/config/json", R"({"Net": {"Id": "no servers"}})", 0, 0});
  EXPECT_TRUE(Awaits(*hub_, Child::kStderr, "set/hub/bridge/config/json: dial: no servers in configuration"));
  Publish(ops_, {"set/hub/bridge/config/json", "not json", 0, 0});
  EXPECT_TRUE(Awaits(*hub_, Child::kStderr, "set/hub/bridge/config/json: "));

  // A server that answers the TLS hello with plain text.
  testing::Peer garbage([](StreamPtr c) -> Task<> {
    std::array<char, 256> buf;
    (void)co_await c->Read(asio::buffer(buf));
    (void)co_await c->Write(asio::buffer(std::string_view("HTTP/1.0 400 nonsense\r\n\r\n")));
  });
  ASSERT_TRUE(Configure(R"({"Servers": {"iot": [{"Id": "s1", "Host": ")" + garbage.Addr() + R"(", "ServerName": "localhost"}]}})",
                        "net dial progress: iot: s1: tls: "));
  auto status = RemoteStatus();
  // After the failed dial the bridge is offline, keeps a non-empty last error, and records the
  // stage each server reached, here "tls" for s1.
  EXPECT_EQ(status["online"], false);
  ASSERT_TRUE(status.contains("lastError")) << boost::json::serialize(status);
  EXPECT_FALSE(status["lastError"].as_string().empty());
  EXPECT_EQ(status["statusById"], (boost::json::object{{"s1", "tls"}}));

  // The shutdown control topic ends the hub. The loop reads standard output until it ends or stays
  // silent for ten seconds, keeping the last line.
  Publish(ops_, {"set/hub/shutdown", "", 0, 0});
  std::optional<std::string> last;
  while (auto line = hub_->ReadLine(Child::kStdout, 10s)) last = line;
  EXPECT_EQ(last, R"({"Topic":"exiting"})");
  EXPECT_EQ(hub_->Wait(10s), 0);
}

// A TLS mosquitto on loopback that plays the cloud, with certificates of a test CA.
struct Cloud {
  // If the certificates or the mosquitto broker are missing, daemon stays null and Up() is false,
  // which REQUIRE_CLOUD turns into a failure or a skip.
  Cloud() {
    if (!pki.Ok() || !testing::Installed("/usr/sbin/mosquitto")) return;
    port = testing::ClosedPort();
    // Logging is off and anonymous clients are allowed. The listener takes TLS only with the test
    // CA's server certificate, on a loopback port ClosedPort chose.
    const std::string conf = fmt::format(
        "user root\nlog_dest none\nlistener {} 127.0.0.1\nallow_anonymous true\ncafile {}\ncertfile {}\nkeyfile {}\n", port,
        pki.Path("ca.crt"), pki.Path("server.crt"), pki.Path("server.key"));
    conf_.Write("cloud.conf", conf);
    daemon = std::make_unique<testing::Daemon>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", conf_.Write("cloud.conf", conf)}, port);
  }
  bool Up() const { return daemon && daemon->up; }
  // A mosquitto client command line with the cloud's address and trust.
  std::vector<std::string> Client(const std::string& program, std::vector<std::string> args) const {
    // Every client checks the broker's certificate against the same test CA the hub is given in
    // Net.
    std::vector<std::string> all = {program, "-h", "127.0.0.1", "-p", std::to_string(port), "--cafile", pki.Path("ca.crt")};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  // The dialer configuration that reaches it as the MQTT client clientId.
  std::string Net(const std::string& clientId) const {
    // Doubled braces are literal braces in fmt. RootCA is the CA's PEM text serialised as a JSON
    // string, and ServerName "localhost" is the name the server certificate is checked against.
    return fmt::format(
        R"({{"RootCA": {}, "Servers": {{"iot": [{{"Id": "cloud", "Host": "127.0.0.1:{}", "ServerName": "localhost",
             "MQTT": {{"ClientId": "{}", "Clean": true, "KeepAlive": 30}}}}]}}}})",
        boost::json::serialize(boost::json::value(pki.Pem("ca.crt"))), port, clientId);
  }

  // pki is declared first, so the certificates exist before the constructor body writes the broker
  // configuration.
  testing::Pki pki;
  testing::TempDir conf_{"cloud"};
  int port = 0;
  std::unique_ptr<testing::Daemon> daemon;
};

// Missing certificates and a broker that does not start are failures, while missing mosquitto
// programs skip the test. The do-while(0) makes the macro one statement, and ASSERT or GTEST_SKIP
// returns from the calling test.
#define REQUIRE_CLOUD(cloud)                                                                                     \
  do {                                                                                                           \
    ASSERT_TRUE((cloud).pki.Ok()) << "the openssl tool could not make the test certificates";                  \
    if (!testing::Installed("/usr/sbin/mosquitto") || !testing::Installed("/usr/bin/mosquitto_sub"))           \
      GTEST_SKIP() << "mosquitto and mosquitto-clients (Debian) are not installed";                             \
    ASSERT_TRUE((cloud).Up()) << ((cloud).daemon ? (cloud).daemon->Output() : std::string());                   \
  } while (0)

TEST_F(HubBridge, CarriesEventsToTheCloudAndCommandsBackOverTls) {
  Cloud cloud;
  REQUIRE_CLOUD(cloud);
  // Dials the broker as client "agent-7" and waits up to ten tries for the connected progress
  // line.
  ASSERT_TRUE(Configure(cloud.Net("agent-7"), "net dial progress: iot: config: connected: "));
  auto status = RemoteStatus();
  EXPECT_EQ(status["online"], true);
  EXPECT_FALSE(status.contains("lastError") || status.contains("statusById")) << boost::json::serialize(status);

  // -C 1 makes the subscriber exit after one message, and -v prints it as "topic payload".
  Child sub(cloud.Client("/usr/bin/mosquitto_sub", {"-t", "$aws/rules/events_activity", "-C", "1", "-v"}));
  std::optional<std::string> event;
  // The event is published again every 200 ms, up to 50 times, because the subscriber may not yet
  // be subscribed when the first arrives.
  for (int i = 0; i < 50 && !event; ++i) {
    Publish(ops_, {"ev/sys/x", "started", 0, 0});
    event = sub.ReadLine(Child::kStdout, 200ms);
  }
  EXPECT_EQ(event, "$aws/rules/events_activity started");

  std::optional<std::string> command;
  for (int i = 0; i < 20 && !command; ++i) {
    // Each publish starts a new mosquitto_pub at QoS 1. It is repeated until the bridge's remote
    // subscription exists, and the command reaches ops on cmd/hya/cloud with body "go".
    Child pub(cloud.Client("/usr/bin/mosquitto_pub", {"-q", "1", "-t", "cmd/hyagent/agent-7/req/x", "-m", "go"}));
    EXPECT_EQ(pub.Wait(10s), 0);
    command = NextOn(ops_, "cmd/hya/cloud", 500ms);
  }
  EXPECT_EQ(command, "go");
}

// While the cloud cannot be reached the remote client's store keeps ten
// events; each one it evicts beyond that is logged with its packet id and
// topic and counted, and the ten are sent once the cloud is there.
// A client that publishes as soon as it has its credentials finds the bridge
// in: its acknowledged event waits in the remote store, not lost.
TEST_F(HubBridge, AnEventPublishedAtOnceAfterTheAnnouncementReachesTheBridge) {
  // Published at QoS 1 with id 7 right after SetUp, while no cloud is configured.
  Publish(ops_, {"ev/sys/first", "first", 1, 7});
  bool acked = false;
  for (const auto until = std::chrono::steady_clock::now() + 10s; !acked && std::chrono::steady_clock::now() < until;) {
    auto p = Next(ops_);
    // Other packets are skipped until the PUBACK for id 7 arrives or ten seconds pass.
    acked = p && p->Type == mqttio::PUBACK && p->Text.Id == 7;
  }
  ASSERT_TRUE(acked);
  // The acknowledged event waits in the remote store: one queued message.
  EXPECT_EQ(RemoteStatus()["queueCount"], 1);
}

TEST_F(HubBridge, EventsBeyondTheRemoteStoreAreLoggedAndCountedAsEvicted) {
  Cloud cloud;
  REQUIRE_CLOUD(cloud);
  // The answer shows the bridge's local client is connected, so the events below reach it.
  ASSERT_TRUE(Ask("get/hub/version", "mt/hub/version"));  // the bridge's local client is connected
  constexpr int kEvents = 12, kStored = 10;
  std::set<std::string> published;
  // Twelve QoS 1 events, ids 1 to 12, with bodies e1 to e12, are sent with no cloud configured.
  for (int i = 1; i <= kEvents; ++i) {
    published.insert("e" + std::to_string(i));
    Publish(ops_, {"ev/sys/event", "e" + std::to_string(i), 1, static_cast<std::uint16_t>(i)});
  }
  std::set<std::uint16_t> acked;
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       acked.size() < kEvents && std::chrono::steady_clock::now() < until;) {
    auto p = Next(ops_);
    if (p && p->Type == mqttio::PUBACK) acked.insert(p->Text.Id);
  }
  EXPECT_EQ(acked.size(), static_cast<std::size_t>(kEvents));

  std::vector<std::string> evictions;
  // Two of the twelve events, 12 minus 10, must be evicted. Each line carries a four-hex-digit
  // packet id and the remote topic.
  const std::regex eviction(R"(iot qos1\[[0-9a-f]{4}\] \$aws/rules/events_activity evicted: mqtt: session store full$)");
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       evictions.size() < kEvents - kStored && std::chrono::steady_clock::now() < until;) {
    auto line = hub_->ReadLine(Child::kStderr, 1s);
    if (line && line->find(" evicted: ") != std::string::npos) evictions.push_back(*line);
  }
  ASSERT_EQ(evictions.size(), static_cast<std::size_t>(kEvents - kStored));
  for (const auto& line : evictions) EXPECT_TRUE(std::regex_search(line, eviction)) << line;
  // The two evicted messages had different packet ids, so their lines differ.
  EXPECT_NE(evictions[0], evictions[1]);  // two messages, two packet ids
  auto metrics = Ask("get/hub/metrics", "mt/hub/metrics");
  ASSERT_TRUE(metrics);
  auto report = boost::json::parse(*metrics).as_object();
  // The storeFull metric for iot counts the same two evictions, and ten remain queued.
  EXPECT_EQ(report["metric"].as_object()["mqtt.storeFull/error/iot"], kEvents - kStored) << *metrics;
  EXPECT_EQ(RemoteStatus()["queueCount"], kStored);

  // The cloud's subscriber has its lasting session before the hub dials; it
  // collects what the cloud kept for it afterwards.
  const std::vector<std::string> watcher = {"-c", "-i", "watcher", "-q", "1", "-t", "$aws/rules/events_activity"};
  std::vector<std::string> subscribe = watcher;
  subscribe.push_back("-E");  // ends once subscribed
  // -E exits once subscribed, leaving the session in place before the hub dials.
  ASSERT_EQ(Child(cloud.Client("/usr/bin/mosquitto_sub", subscribe)).Wait(10s), 0);
  ASSERT_TRUE(Configure(cloud.Net("agent-3"), "net dial progress: iot: config: connected: "));
  std::vector<std::string> collect = watcher;
  // The second run resumes the session, printing "topic payload" lines and exiting after ten
  // messages.
  collect.insert(collect.end(), {"-v", "-C", std::to_string(kStored)});
  Child sub(cloud.Client("/usr/bin/mosquitto_sub", collect));
  std::set<std::string> arrived;
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       arrived.size() < kStored && std::chrono::steady_clock::now() < until;) {
    auto line = sub.ReadLine(Child::kStdout, 1s);
    // The payload is the text after the first space of a -v line.
    if (line && line->starts_with("$aws/rules/events_activity ")) arrived.insert(line->substr(line->find(' ') + 1));
  }
  EXPECT_EQ(arrived.size(), static_cast<std::size_t>(kStored));
  // Ten distinct bodies, each one of e1 to e12, show the stored events arrived and the evicted
  // ones did not come back.
  for (const auto& body : arrived) EXPECT_TRUE(published.count(body)) << body;
}

TEST_F(HubBridge, RelaysHeartbeatsFromTheCloudToTheAgentThroughTunnels) {
  Cloud cloud;
  REQUIRE_CLOUD(cloud);
  ASSERT_TRUE(Configure(cloud.Net("agent-9"), "net dial progress: iot: config: connected: "));
  // Exits after two answers, one for each heartbeat exchange.
  Child sub(cloud.Client("/usr/bin/mosquitto_sub", {"-t", "cmd/hyagent/agent-9/req/hb/json/res", "-C", "2"}));

  // The agent: answers every announced tunnel as an HTTP server would.
  constexpr int kBeats = 2;
  // Plays one agent end of a tunnel. It joins with the announcement received on cmd/hya/hb as its
  // will and a tunnel-connect topic, reads up to the end of the HTTP headers, answers 200 with the
  // request line as body, and closes.
  auto agent = [this](std::string announcement, std::string path) -> Task<> {
    // Each agent uses a distinct client id, "ops:a" or "ops:b", so the two joins do not replace
    // each other.
    mqttio::Config join{.Clean = true, .ClientId = "ops:" + path, .Topic = std::string(mqtt::kTunnelConnect),
                        .Will = std::move(announcement), .User = "ops", .Password = opsPass_};
    auto c = co_await ipc::Dial(WithTimeout(Context(), 5s).first, "unix", addr_);
    if (!c) co_return;
    StreamPtr conn = *c;
    if (Error e = co_await mqttio::Connect(*conn, join)) co_return;
    std::string request;
    std::array<char, 512> buf;
    // The loop ends early on a failed read, and the coroutine then completes without answering.
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await conn->Read(asio::buffer(buf));
      if (!n) co_return;
      request.append(buf.data(), *n);
    }
    const std::string body = request.substr(0, request.find("\r\n"));  // the request line comes back as the body
    const std::string answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
    (void)co_await conn->Write(asio::buffer(answer));
    (void)conn->Close();
  };
  // Up to 20 rounds. A round whose first announcement does not arrive within a second publishes
  // both requests again.
  for (int i = 0; i < 20; ++i) {  // until the remote client's subscription is in place
    for (int b = 0; b < kBeats; ++b) {
      // Two exchanges at once: each names its own session.
      const std::string rq = fmt::format(R"({{"SessionId":"beat{}","Method":"GET","URL":"/beat{}","Id":{}}})", b, b, 10 * b);
      Child pub(cloud.Client("/usr/bin/mosquitto_pub", {"-q", "1", "-t", "cmd/hyagent/agent-9/req/hb/json", "-m", rq}));
      EXPECT_EQ(pub.Wait(10s), 0);
    }
    auto first = NextOn(ops_, "cmd/hya/hb", 1s);
    if (!first) continue;
    auto second = NextOn(ops_, "cmd/hya/hb", 5s);
    ASSERT_TRUE(second) << "each heartbeat announces its own tunnel";
    EXPECT_NE(*first, *second);
    // Both agents run concurrently on the I/O executor. The futures become ready when each
    // coroutine finishes.
    auto a = asio::co_spawn(IoExecutor(), agent(*first, "a"), asio::use_future);
    auto b = asio::co_spawn(IoExecutor(), agent(*second, "b"), asio::use_future);
    ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
    break;
  }
  // The answers come back with the request's Id plus one: beat 0's Id 0 gives 1, and beat 1's Id
  // 10 gives 11.
  std::map<std::int64_t, boost::json::object> answers;  // by record id
  for (int i = 0; i < kBeats; ++i) {
    auto line = sub.ReadLine(Child::kStdout, 10s);
    if (!line) break;
    auto record = boost::json::parse(*line).as_object();
    answers[record["Id"].to_number<std::int64_t>()] = record;
  }
  // When fewer than two answers came, the hub's standard error is shown.
  ASSERT_EQ(answers.size(), 2u) << hub_->ReadAll(Child::kStderr, 1s);
  for (int b = 0; b < kBeats; ++b) {
    auto& record = answers[10 * b + 1];
    EXPECT_EQ(record["StatusCode"], 200) << boost::json::serialize(record);
    const std::string line = fmt::format("GET /beat{} HTTP/1.1", b);
    // Unit holds the agent's response body, which is the request line, such as "GET /beat1
    // HTTP/1.1", in standard base64.
    EXPECT_EQ(record["Unit"], base64::StdEncode(line).c_str()) << boost::json::serialize(record);
  }
}

}  // namespace
}  // namespace hya::cmd
