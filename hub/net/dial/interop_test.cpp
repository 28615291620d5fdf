// The dialer against real peers on loopback: a mosquitto broker with TLS (and
// one that requires client certificates), reached directly and through the
// SOCKS and HTTP proxies of Debian: microsocks, dante, privoxy and tinyproxy.
// Every peer runs as a child of the test, on a free port, with its own files.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "net/dial/dial.hpp"
#include "net/dial/tls.hpp"
#include "testing/dial_fixture.hpp"

namespace hya::dial {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::Daemon;
using testing::Installed;

std::string Q(std::string_view s) { return boost::json::serialize(boost::json::value(s)); }

class Interop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testing::Pki();
    dir_ = new testing::TempDir("dial-interop");
    if (!pki_->Ok() || !Installed("/usr/sbin/mosquitto")) return;
    for (bool mutual : {false, true}) {
      int port = testing::ClosedPort();
      std::string conf = fmt::format(
          "user root\nlog_dest none\nper_listener_settings true\nlistener {} 127.0.0.1\nallow_anonymous true\n"
          "cafile {}\ncertfile {}\nkeyfile {}\nrequire_certificate {}\n",
          port, pki_->Path("ca.crt"), pki_->Path("server.crt"), pki_->Path("server.key"), mutual ? "true" : "false");
      auto path = dir_->Write(mutual ? "mtls.conf" : "tls.conf", conf);
      (mutual ? mtls_ : tls_) = new Daemon({"/usr/sbin/mosquitto", "-c", path}, port);
    }
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete mtls_;
    delete dir_;
    delete pki_;
  }
  void SetUp() override {
    if (!pki_->Ok()) GTEST_SKIP() << "the openssl tool could not make the test certificates";
    if (!tls_) GTEST_SKIP() << "/usr/sbin/mosquitto is not installed (Debian package mosquitto)";
    ASSERT_TRUE(tls_->up && mtls_->up) << "mosquitto did not start: " << tls_->Output() << mtls_->Output();
    d = NewDialer({nullptr, nullptr, rec.Console(), &registry});
    d->Progress = rec.Progress();
    d->RootCA.Pool = pki_->Roots();
  }
  void TearDown() override {
    if (d) { EXPECT_TRUE(RunSync(d->Close(10s))); }
  }

  // The broker's MQTT server entry; extra adds members.
  static std::string Broker(int port, const std::string& extra = "") {
    return fmt::format(R"({{"Id": "broker", "Host": "127.0.0.1:{}", "ServerName": "localhost",
                          "MQTT": {{"ClientId": "dial-interop", "Clean": true, "KeepAlive": 30}}{}}})",
                       port, extra);
  }
  Error Configure(const std::string& proxies, const std::string& servers, const std::string& more = "") {
    return d->SetConfig(fmt::format(R"({{"Net": {{"Proxies": {}, "Servers": {{"iot": [{}]}}{}}}}})", proxies, servers, more));
  }
  // Dials; on success proves the connection carries MQTT both ways with a ping.
  Result<StreamPtr> DialAndPing(Context ctx = {}) {
    auto f = asio::co_spawn(IoExecutor(), d->Dial(ctx, "iot"), asio::use_future);
    if (f.wait_for(20s) != std::future_status::ready) return std::unexpected(Error::New("the dial did not end"));
    auto conn = f.get();
    if (!conn) return conn;
    auto ping = [](StreamPtr c) -> Task<Error> {
      mqttio::Encoder enc(*c);
      if (Error e = co_await enc.Ping()) co_return e;
      mqttio::Decoder dec(*c);
      auto p = co_await dec.Decode();
      if (!p) co_return p.error();
      co_return p->Type == mqttio::PINGRESP ? Error{} : Error::New("not a PINGRESP");
    };
    (*conn)->SetDeadline(Clock::now() + 10s);
    if (Error e = RunSync(ping(*conn))) return std::unexpected(e);
    return conn;
  }
  // The first report of a failing dial, then the dial ended.
  testing::Recorder::Report FirstFailure(const std::string& state) {
    auto [ctx, cancel] = WithCancel(Context());
    auto f = asio::co_spawn(IoExecutor(), d->Dial(ctx, "iot"), asio::use_future);
    auto rep = rec.WaitReport(state, 1, 20s);
    cancel();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return rep;
  }

  static inline testing::Pki* pki_ = nullptr;
  static inline testing::TempDir* dir_ = nullptr;
  static inline Daemon* tls_ = nullptr;
  static inline Daemon* mtls_ = nullptr;
  testing::Recorder rec;
  metric::Registry registry;
  std::shared_ptr<Dialer> d;
};

TEST_F(Interop, DirectTlsEndsInAConnack) {
  ASSERT_FALSE(Configure("[]", Broker(tls_->port)));
  auto conn = DialAndPing();
  ASSERT_TRUE(conn) << conn.error().Text();
  auto mq = std::dynamic_pointer_cast<mqttio::Conn>(*conn);
  ASSERT_TRUE(mq);
  EXPECT_EQ(mq->Config().ClientId, "dial-interop");
  (void)mq->Close();
}

TEST_F(Interop, MutualTlsNeedsTheClientCertificate) {
  ASSERT_FALSE(Configure("[]", Broker(mtls_->port, R"(, "ClientCertId": "me")"),
                         fmt::format(R"(, "Certificates": {{"me": {{"Cert": {}, "Key": {}}}}})", Q(pki_->Pem("client.crt")),
                                     Q(pki_->Pem("client.key")))));
  auto conn = DialAndPing();
  ASSERT_TRUE(conn) << conn.error().Text();
  (void)(*conn)->Close();

  // Without it the broker ends the handshake: TLS 1.3 may tell only at the first read, in the MQTT step.
  ASSERT_FALSE(d->SetConfig(R"({"Net": {"Servers": {"iot": [)" + Broker(mtls_->port) + "]}}}"));
  auto [ctx, cancel] = WithCancel(Context());
  auto f = asio::co_spawn(IoExecutor(), d->Dial(ctx, "iot"), asio::use_future);
  ASSERT_TRUE(rec.WaitLine("Rejected by ", true, 20s));
  cancel();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  // The attempt counts its failure just after its line: wait (bounded) for the count.
  auto failures = [&] {
    return registry.NewError("dial.tls", "", {"alias", "iot"}).second.Load() +
           registry.NewError("dial.mqtt", "", {"alias", "iot"}).second.Load();
  };
  for (auto until = Clock::now() + 5s; Clock::now() < until && failures() == 0;) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(failures(), 1u);
}

struct ProxyCase {
  const char* name;
  std::string binary;
  std::string package;
  // The program's arguments for a port and a folder for its files.
  std::function<std::vector<std::string>(int, const testing::TempDir&)> args;
  std::string url;  // "{}" is the port
};

const std::string kDanteConf =
    "logoutput: stderr\ninternal: 127.0.0.1 port = {}\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
    "user.privileged: root\nuser.unprivileged: nobody\n"
    "client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\nsocks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }}\n";

std::vector<ProxyCase> Tunnels() {
  auto microsocks = [](std::vector<std::string> more) {
    return [more](int port, const testing::TempDir&) {
      std::vector<std::string> a{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
      a.insert(a.end(), more.begin(), more.end());
      return a;
    };
  };
  auto dante = [](int port, const testing::TempDir& dir) {
    return std::vector<std::string>{"/usr/sbin/danted", "-N", "1", "-f",
                                    dir.Write("sockd.conf", fmt::format(fmt::runtime(kDanteConf), port)), "-p",
                                    (dir.path / "sockd.pid").string()};
  };
  auto privoxy = [](int port, const testing::TempDir& dir) {
    auto action = dir.Write("all.action", "{ +limit-connect{1-} }\n/\n");
    return std::vector<std::string>{"/usr/sbin/privoxy", "--no-daemon",
                                    dir.Write("privoxy.conf", fmt::format("listen-address 127.0.0.1:{}\nactionsfile {}\n", port, action))};
  };
  return {
      {"microsocks_socks5", "/usr/bin/microsocks", "microsocks", microsocks({}), "socks5://127.0.0.1:{}"},
      {"microsocks_socks5_with_user", "/usr/bin/microsocks", "microsocks", microsocks({"-u", "alice", "-P", "s3cret"}),
       "socks5h://alice:s3cret@127.0.0.1:{}"},
      {"dante_socks5", "/usr/sbin/danted", "dante-server", dante, "socks5://127.0.0.1:{}"},
      {"dante_socks4", "/usr/sbin/danted", "dante-server", dante, "socks4://127.0.0.1:{}"},
      {"privoxy_http_connect", "/usr/sbin/privoxy", "privoxy", privoxy, "http://127.0.0.1:{}"},
  };
}

class Tunnel : public Interop, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(Tunnel, TlsThroughTheProxyEndsInAConnack) {
  const ProxyCase& c = GetParam();
  if (!Installed(c.binary)) GTEST_SKIP() << c.binary << " is not installed (Debian package " << c.package << ")";
  testing::TempDir dir(std::string("dial-proxy-") + c.name);
  int port = testing::ClosedPort();
  Daemon proxy(c.args(port, dir), port);
  ASSERT_TRUE(proxy.up) << c.name << " did not start: " << proxy.Output();
  const std::string url = fmt::format(fmt::runtime(c.url), port);
  ASSERT_FALSE(Configure(fmt::format(R"([{{"Id": "px", "URL": {}}}])", Q(url)), Broker(tls_->port)));
  auto conn = DialAndPing();
  ASSERT_TRUE(conn) << conn.error().Text() << "\n" << proxy.Output();
  EXPECT_TRUE(std::dynamic_pointer_cast<mqttio::Conn>(*conn));
  EXPECT_TRUE(rec.WaitLine(fmt::format("Connected to  127.0.0.1:{} ", port), true, 0s));
  (void)(*conn)->Close();
}

INSTANTIATE_TEST_SUITE_P(Proxies, Tunnel, ::testing::ValuesIn(Tunnels()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Interop, MicrosocksRefusesAWrongPassword) {
  if (!Installed("/usr/bin/microsocks")) GTEST_SKIP() << "/usr/bin/microsocks is not installed (Debian package microsocks)";
  int port = testing::ClosedPort();
  Daemon proxy({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice", "-P", "s3cret"}, port);
  ASSERT_TRUE(proxy.up);
  ASSERT_FALSE(Configure(fmt::format(R"([{{"Id": "px", "URL": "socks5://alice:wrong@127.0.0.1:{}"}}])", port),
                         Broker(tls_->port)));
  auto rep = FirstFailure("proxy");
  EXPECT_EQ(rep.id, "px");
  EXPECT_EQ(rep.error.rfind("socks5: authentication failed", 0), 0u) << rep.error;
  EXPECT_EQ(registry.NewError("dial.sock5", "", {"alias", "iot"}).second.Load(), 1u);
}

TEST_F(Interop, TinyproxyAnswersInHttp10AndIsRefused) {
  if (!Installed("/usr/bin/tinyproxy")) GTEST_SKIP() << "/usr/bin/tinyproxy is not installed (Debian package tinyproxy)";
  testing::TempDir dir("dial-tinyproxy");
  int port = testing::ClosedPort();
  auto conf = dir.Write("tinyproxy.conf", fmt::format("Port {}\nListen 127.0.0.1\nTimeout 60\nLogLevel Warning\n", port));
  Daemon proxy({"/usr/bin/tinyproxy", "-d", "-c", conf}, port);
  ASSERT_TRUE(proxy.up) << proxy.Output();
  ASSERT_FALSE(Configure(fmt::format(R"([{{"Id": "tiny", "URL": "http://127.0.0.1:{}"}}])", port), Broker(tls_->port)));
  auto rep = FirstFailure("proxy");
  EXPECT_EQ(rep.id, "tiny");
  EXPECT_EQ(rep.error, "HTTP/1.0 200 ");
  EXPECT_EQ(registry.NewError("dial.proxy", "", {"alias", "iot"}).second.Load(), 1u);
}

}  // namespace
}  // namespace hya::dial
