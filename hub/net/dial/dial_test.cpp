// The racing dialer with its time and randomness under the test's hand, against
// scripted TLS, MQTT and proxy peers on loopback.
#include "net/dial/dial.hpp"

#include <sys/stat.h>

#include <future>
#include <thread>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "net/dial/tls.hpp"
#include "testing/dial_fixture.hpp"

namespace hya::dial {
namespace {

using namespace std::chrono_literals;
using testing::ManualTime;
using testing::Peer;
using testing::Recorder;

// A JSON string.
std::string Q(std::string_view s) { return boost::json::serialize(boost::json::value(s)); }

// Gives empty text for a null error, so a failure message can stream conn.error() whatever the
// result holds.
std::string ErrText(const Error& e) { return e ? e.Text() : std::string(); }

// Reads until the connection ends.
Task<> Drain(std::shared_ptr<Stream> s) {
  // The buffer's contents are thrown away; only the end of the stream matters to the scripts that
  // call this.
  char buf[256];
  // Each read that yields a count keeps the loop going; the first error, the end of the stream
  // included, returns.
  while (co_await s->Read(asio::buffer(buf))) {
  }
}

// Each test gets its own dialer, wired to a ManualTime clock that moves only when the test
// advances it, to the fixed random value r, to the recorder's console and progress sink, and to a
// private registry so metric counts start at zero.
class DialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test PKI must be usable before its roots are put in the dialer's pool.
    ASSERT_TRUE(pki.Ok());
    // The uniform seam reads the member r on every call, so a test can change r between Backoff
    // calls and see the random part change.
    d = NewDialer({time, [this] { return r; }, rec.Console(), &registry});
    // Progress is set before any SetConfig or Dial, the order the dialer's header asks for.
    d->Progress = rec.Progress();
    d->RootCA.Pool = pki.Roots();
  }
  // Close must end every dial and attempt within the bound; a false result means some task of the
  // last test is still running.
  void TearDown() override { EXPECT_TRUE(RunSync(d->Close(10s))) << "tasks still running"; }

  std::future<Result<StreamPtr>> Start(Context ctx = {}, std::string alias = "iot") {
    // Dial runs as a coroutine on the I/O executor; the future lets the test thread wait for its
    // result.
    return asio::co_spawn(IoExecutor(), d->Dial(ctx, alias), asio::use_future);
  }
  static Result<StreamPtr> Get(std::future<Result<StreamPtr>>& f) {
    // A bounded wait turns a dial that never ends into a test failure instead of a hang.
    if (f.wait_for(10s) != std::future_status::ready) return std::unexpected(Error::New("the dial did not end"));
    return f.get();
  }
  std::uint64_t Rate(const std::string& name, const std::string& alias = "iot") {
    // Reads back the rate counter kept under this name and alias label, the same key the dialer
    // counts under.
    return registry.NewRate(name, {"alias", alias}).Load();
  }
  std::uint64_t Errors(const std::string& name, const std::string& alias = "iot") {
    // Only the count half of the error metric is read.
    return registry.NewError(name, "", {"alias", alias}).second.Load();
  }
  // A TLS server for localhost that runs then after its handshake.
  Peer::Script TlsServer(std::function<Task<>(std::shared_ptr<TlsStream>)> then, TlsServerConfig cfg = {}) {
    // A script left without a certificate presents the PKI's server pair.
    if (cfg.certificate.chain.empty()) cfg.certificate = pki.Pair("server");
    return [cfg, then](StreamPtr raw) -> Task<> {
      auto s = TlsStream::Server(raw, cfg);
      if (!s) co_return;
      // A failed server handshake just ends the script; the dialer's side sees the failure.
      if (Error e = co_await (*s)->Handshake()) co_return;
      co_await then(*s);
    };
  }
  static std::string Server(const std::string& id, const std::string& host, std::string extra = "") {
    // The ServerName is always "localhost" to match the PKI server certificate; extra is pasted
    // raw before the closing brace, so it must begin with a comma.
    return fmt::format(R"({{"Id": {}, "Host": {}, "ServerName": "localhost"{}}})", Q(id), Q(host), extra);
  }

  testing::Pki pki;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
  Recorder rec;
  metric::Registry registry;
  // The value the uniform seam returns; 0 removes the random part of every back-off delay.
  double r = 0;
  std::shared_ptr<Dialer> d;
};

// With r at 0 the trace is: nothing previous gives BackoffMin 30s, and each later delay doubles
// the previous one through 960s; from a previous 960s, above BackoffMax 10m, the next is 600s, and
// it stays 600s.
TEST_F(DialerTest, BackoffDoublesFromTheMinimumUpToTheMaximumPlusJiggle) {
  std::vector<std::int64_t> seconds;
  config::Duration prev;
  for (int i = 0; i < 8; ++i) {
    auto [next, giveup] = d->Backoff(prev);
    // The give-up limit is the 168h default on every step, in the Duration text form "168h0m0s".
    EXPECT_EQ(giveup.String(), "168h0m0s");
    seconds.push_back(next.ns / config::Duration::kSecond);
    prev = next;
  }
  EXPECT_EQ(seconds, (std::vector<std::int64_t>{30, 60, 120, 240, 480, 960, 600, 600}));
  // With r at 0.5 the random part is half of the 20s Jiggle: 30s + 10s = 40s first, then twice 40s
  // + 10s = 90s, printed "1m30s".
  r = 0.5;
  EXPECT_EQ(d->Backoff({}).first.String(), "40s");
  EXPECT_EQ(d->Backoff({40 * config::Duration::kSecond}).first.String(), "1m30s");
}

TEST_F(DialerTest, SetConfigLoadsOnTopWritesItsSummaryAndKeepsValuesOnErrors) {
  testing::TempDir dir("dial-config");
  const std::string keyLog = (dir.path / "keys.log").string();
  // The text uses a comment, trailing commas and an integer Jiggle in nanoseconds (5000000000 is
  // 5s), which the loader must all accept.
  ASSERT_FALSE(d->SetConfig(R"({"Net": {
      // servers by alias
      "HeadStart": "2s", "Jiggle": 5000000000,
      "Proxies": [{"Id": "p", "URL": "socks5://u:p@proxy.test"}, {"Id": "h", "URL": "http://10.1.1.1:3128"},],
      "Servers": {"iot": [{"Id": "a", "ServerName": "a.test"}, {"Id": "b", "Host": "b.test:8883", "ServerName": "b"}],
                  "other": [{"Id": "c", "ServerName": "c.test"}]},
      "KeyLogWriter": )" + Q(keyLog) + R"(,
  }})"));
  // The text sets no Id, yet it reads "config".
  EXPECT_EQ(d->Id, "config");
  EXPECT_EQ(d->HeadStart.String(), "2s");
  EXPECT_EQ(d->Jiggle.String(), "5s");
  // Absent members take their defaults: Timeout is the 2m default.
  EXPECT_EQ(d->Timeout.String(), "2m0s");
  // A server without a Host takes its ServerName as the Host.
  EXPECT_EQ(d->Servers["iot"][0].Host, "a.test");
  // A socks5 URL without a port gets 1080.
  EXPECT_EQ(d->Proxies[0].URL.Get().port_number(), 1080);
  // Proxy lines show host:port; server lines show alias, index and ServerName, so server b prints
  // "b" and not its Host.
  const std::vector<std::string> summary = {"Proxy count  2", "Proxy  0 proxy.test:1080", "Proxy  1 10.1.1.1:3128",
                                            "Server count  2", "Server  iot   0 a.test", "Server  iot   1 b",
                                            "Server  other   0 c.test"};
  // The summary is the only console output SetConfig gives here.
  EXPECT_EQ(rec.Lines(), summary);
  struct stat st {};
  ASSERT_EQ(::stat(keyLog.c_str(), &st), 0);
  // The key log is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // On top: a map entry replaced, another kept, a list replaced, a zero duration back to its default.
  ASSERT_FALSE(d->SetConfig(R"({"net": {"headstart": 0, "Proxies": [], "Servers": {"other": [{"Id": "d", "Host": "d:1"}]}}})"));
  EXPECT_EQ(d->HeadStart.String(), "1s");
  EXPECT_EQ(d->Jiggle.String(), "5s");
  EXPECT_EQ(d->Servers["iot"].size(), 2u);
  ASSERT_EQ(d->Servers["other"].size(), 1u);
  EXPECT_EQ(d->Servers["other"][0].Id, "d");
  // An empty proxy list comes back as one direct entry, so every race still has a proxy to pair
  // each server with.
  ASSERT_EQ(d->Proxies.size(), 1u);  // the direct entry
  EXPECT_EQ(d->Proxies[0].URL.Get().scheme(), "none");

  // Not JSON: the error, and nothing changes.
  EXPECT_TRUE(d->SetConfig(R"({"Net": {"HeadStart": "7s", )"));
  EXPECT_EQ(d->HeadStart.String(), "1s");
}

TEST_F(DialerTest, NoServersIsRefusedButTheRestStaysLoaded) {
  // ErrNoServers is returned after the other members are applied: BackoffMin and Id keep their new
  // values, and no summary is written.
  EXPECT_EQ(d->SetConfig(R"({"Net": {"Id": "v2", "BackoffMin": "1m", "Servers": {}}})"), ErrNoServers);
  EXPECT_EQ(d->BackoffMin.String(), "1m0s");
  EXPECT_EQ(d->Id, "v2");
  EXPECT_TRUE(rec.Lines().empty());
  // A null Servers is refused the same way.
  EXPECT_EQ(d->SetConfig(R"({"Net": {"Servers": null}})"), ErrNoServers);
}

TEST_F(DialerTest, AKeyLogThatCannotBeOpenedIsReportedAndTheConfigurationStands) {
  // A key log that cannot be opened does not fail SetConfig.
  ASSERT_FALSE(d->SetConfig(R"({"Net": {"KeyLogWriter": "/nonexistent/dir/keys", "Servers": {"iot": [{"Host": "h"}]}}})"));
  // The failure is reported as "config.keylog", with retry 0, under the configuration's Id, and
  // its error names the path.
  auto rep = rec.WaitReport("config.keylog");
  EXPECT_EQ(rep.retry, 0u);
  EXPECT_EQ(rep.id, "config");
  EXPECT_NE(rep.error.find("/nonexistent/dir/keys"), std::string::npos) << rep.error;
}

// The clock is never advanced, so the head start before B's attempt never passes and A, winning
// first, is the only server contacted.
TEST_F(DialerTest, TheFirstServerStartsAtOnceAndTheSecondNeverWhenTheFirstWins) {
  std::atomic<int> secondAccepts{0};
  Peer a(TlsServer([](std::shared_ptr<TlsStream> s) { return Drain(s); }));
  Peer b([&](StreamPtr) -> Task<> {
    ++secondAccepts;
    co_return;
  });
  ASSERT_FALSE(d->SetConfig(R"({"Net": {"Servers": {"iot": [)" + Server("A", a.Addr()) + "," + Server("B", b.Addr()) +
                            "]}}}"));
  auto f = Start();
  auto conn = Get(f);
  ASSERT_TRUE(conn) << ErrText(conn.error());
  // A server without an MQTT entry hands over the TLS stream itself.
  auto tls = std::dynamic_pointer_cast<TlsStream>(*conn);
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->RemoteAddr().text, a.Addr());
  // The "connected" report carries the configuration's Id, not the server's.
  auto rep = rec.WaitReport("connected");
  EXPECT_EQ(rep.id, "config");
  EXPECT_EQ(rep.error, "");
  EXPECT_EQ(Rate("dial.connected"), 1u);
  (void)(*conn)->Close();
  // The dialer is closed before its console lines are counted, so no attempt can still add one.
  ASSERT_TRUE(RunSync(d->Close(10s)));
  EXPECT_EQ(rec.CountLines("Connecting to  " + a.Addr()), 1);
  EXPECT_EQ(rec.CountLines("Connecting to  " + b.Addr()), 0);
  EXPECT_EQ(secondAccepts, 0);
}

TEST_F(DialerTest, TheSecondServerStartsExactlyOneHeadStartAfterTheFirst) {
  Peer b(TlsServer([](std::shared_ptr<TlsStream> s) { return Drain(s); }));
  // A closed port makes A's TCP connect fail at once, leaving B waiting on its head-start timer.
  const std::string closed = "127.0.0.1:" + std::to_string(testing::ClosedPort());
  ASSERT_FALSE(d->SetConfig(R"({"Net": {"Servers": {"iot": [)" + Server("A", closed) + "," + Server("B", b.Addr()) +
                            "]}}}"));
  auto f = Start();
  auto failed = rec.WaitReport("tcp");
  EXPECT_EQ(failed.id, "A");  // a direct connection reports under the server's id
  EXPECT_EQ(Errors("dial.tcp"), 1u);
  // The 1s head-start timer is pending; 999ms does not fire it, and exactly 1ms more does.
  EXPECT_TRUE(time->WaitTimer(1s));
  time->Advance(999ms);
  EXPECT_TRUE(time->WaitTimer(1s));  // still waiting
  EXPECT_EQ(rec.CountLines("Connecting to  " + b.Addr()), 0);
  time->Advance(1ms);
  auto conn = Get(f);
  ASSERT_TRUE(conn) << ErrText(conn.error());
  EXPECT_EQ((*conn)->RemoteAddr().text, b.Addr());
  (void)(*conn)->Close();
}

TEST_F(DialerTest, EachProxyIsTriedWithEachServerInOrder) {
  const int p1 = testing::ClosedPort(), p2 = testing::ClosedPort();
  // Both proxy ports are closed, so each attempt fails at TCP and reports under its proxy's Id; P2
  // is the second attempt and starts only after the 1s head start.
  ASSERT_FALSE(d->SetConfig(fmt::format(
      R"({{"Net": {{"Proxies": [{{"Id": "P1", "URL": "socks5://127.0.0.1:{}"}}, {{"Id": "P2", "URL": "http://127.0.0.1:{}"}}],
           "Servers": {{"iot": [{}]}}}}}})",
      p1, p2, Server("S", "broker.test:8883"))));
  auto [ctx, cancel] = WithCancel(Context());
  auto f = Start(ctx);
  EXPECT_EQ(rec.WaitReport("tcp", 1).id, "P1");
  EXPECT_TRUE(time->WaitTimer(1s));
  time->Advance(1s);
  EXPECT_EQ(rec.WaitReport("tcp", 2).id, "P2");
  // Cancelling the caller's context ends the dial with ErrCanceled and a "cancelled" report
  // carrying the context's error text.
  cancel();
  auto conn = Get(f);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), ErrCanceled);
  EXPECT_EQ(rec.WaitReport("cancelled").error, "context canceled");
  auto lines = rec.Lines();
  // Gives a line's index, or lines.size() when it is absent, so the next check also proves the P2
  // line was written.
  auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  EXPECT_LT(at(fmt::format("Connecting to  127.0.0.1:{}", p1)), at(fmt::format("Connecting to  127.0.0.1:{}", p2)));
  EXPECT_LT(at(fmt::format("Connecting to  127.0.0.1:{}", p2)), static_cast<long>(lines.size()));
  EXPECT_EQ(Rate("dial.cancelled"), 1u);
}

TEST_F(DialerTest, PortsDefaultTo443DirectAnd1080ForSocksAndTheHostGoesToTheProxyAsItIs) {
  struct Case {
    std::string url, host, target;
  };
  // The alias is the URL text, the empty alias for the direct case: direct and http targets
  // default to port 443, socks4 and socks5 to 1080.
  for (const auto& c : {Case{"", "127.0.0.1", "127.0.0.1:443"}, Case{"socks5://127.0.0.1", "b.test", "127.0.0.1:1080"},
                        Case{"socks4://127.0.0.1", "b.test", "127.0.0.1:1080"},
                        Case{"http://127.0.0.1", "b.test", "127.0.0.1:443"}}) {
    std::string proxies = c.url.empty() ? "[]" : fmt::format(R"([{{"Id": "P", "URL": {}}}])", Q(c.url));
    ASSERT_FALSE(d->SetConfig(
        fmt::format(R"({{"Net": {{"Proxies": {}, "Servers": {{"{}": [{}]}}}}}})", proxies, c.url, Server("S", c.host))));
    auto [ctx, cancel] = WithCancel(Context());
    auto f = Start(ctx, c.url);
    EXPECT_TRUE(rec.WaitLine("Connecting to  " + c.target)) << c.url;
    cancel();
    (void)Get(f);
  }

  // What the proxy is asked for: the server's Host, unchanged.
  Recorder seen;
  int n = 0;
  struct Script {
    std::string scheme, answer, meter;
  };
  for (const auto& s : {Script{"http", "HTTP/1.1 407 No\r\n\r\n", "dial.proxy"},
                        Script{"socks5", std::string("\x05\xFF", 2), "dial.sock5"},
                        Script{"socks4", std::string("\x00\x5B\0\0\0\0\0\0", 8), "dial.sock4"}}) {
    // Each proxy answers the dialer's first request with the case's refusal, then reads on until
    // the connection ends.
    Peer proxy([&seen, answer = s.answer](StreamPtr c) -> Task<> {
      char buf[512];
      auto n = co_await c->Read(asio::buffer(buf));
      if (!n) co_return;
      seen.Console()(std::string(buf, *n));
      (void)co_await c->Write(asio::buffer(answer));
      co_await Drain(c);
    });
    ASSERT_FALSE(d->SetConfig(fmt::format(R"({{"Net": {{"Proxies": [{{"Id": "P", "URL": "{}://{}"}}],
        "Servers": {{"{}": [{}]}}}}}})", s.scheme, proxy.Addr(), s.scheme, Server("S", "broker.test:8883"))));
    auto [ctx, cancel] = WithCancel(Context());
    auto f = Start(ctx, s.scheme);
    // Reports pile up across the loop, so the n-th "proxy" report belongs to this case.
    EXPECT_EQ(rec.WaitReport("proxy", ++n).id, "P") << s.scheme;
    EXPECT_TRUE(rec.WaitLine("Connected to  " + proxy.Addr(), true)) << s.scheme;
    cancel();
    (void)Get(f);
    // Each proxy kind counts its failures under its own meter name, here keyed by the alias that
    // equals the scheme.
    EXPECT_EQ(Errors(s.meter, s.scheme), 1u) << s.scheme;
  }
  auto requests = seen.Lines();
  ASSERT_EQ(requests.size(), 3u);
  // The HTTP proxy is asked for the server's Host verbatim, in the request line and in a Host
  // header.
  EXPECT_EQ(requests[0], "CONNECT broker.test:8883 HTTP/1.1\r\nHost: broker.test:8883\r\n\r\n");
  EXPECT_EQ(requests[1], std::string("\x05\x02\x00\x02", 4));
  // The socks4 request carries the host name itself.
  EXPECT_NE(requests[2].find("broker.test"), std::string::npos);
  auto reports = rec.Reports();
  std::vector<std::string> proxyErrors;
  for (const auto& rep : reports)
    if (rep.state == "proxy") proxyErrors.push_back(rep.id + ": " + rep.error);
  // Each refusal is reported under the proxy's Id with its own error text.
  EXPECT_EQ(proxyErrors, (std::vector<std::string>{"P: HTTP/1.1 407 ", "P: unexpected authentication method",
                                                   "P: socks4: request rejected with code 91"}));
}

TEST_F(DialerTest, ARefreshStartsTheNextRaceAtOnceWithTheRetryCountReset) {
  const std::string text = R"({"Net": {"Servers": {"iot": [)" +
                           Server("A", "127.0.0.1:" + std::to_string(testing::ClosedPort())) + "]}}}";
  ASSERT_FALSE(d->SetConfig(text));
  auto [ctx, cancel] = WithCancel(Context());
  auto f = Start(ctx);
  EXPECT_TRUE(rec.WaitLine("Attempt to connect to  iot  retry: 0"));
  EXPECT_EQ(rec.WaitReport("tcp", 1).retry, 0u);
  // With one server, the race still waits out a head start before the back-off starts.
  EXPECT_TRUE(time->WaitTimer(1s));  // the head start
  time->Advance(1s);
  // The back-offs seen are 30s after retry 0 and 60s after retry 1, the doubling traced in the
  // back-off test.
  EXPECT_TRUE(time->WaitTimer(30s));  // the back-off
  time->Advance(30s);
  EXPECT_TRUE(rec.WaitLine("Attempt to connect to  iot  retry: 1"));
  EXPECT_EQ(rec.WaitReport("tcp", 2).retry, 1u);
  EXPECT_TRUE(time->WaitTimer(1s));
  time->Advance(1s);
  EXPECT_TRUE(time->WaitTimer(60s));
  // Only a dial that already waits takes the signal: refresh until it has.
  for (int i = 0; i < 500 && rec.CountLines("Attempt to connect to  iot  retry: 0") < 2; ++i) {
    ASSERT_FALSE(d->SetConfig(text));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(rec.WaitReport("tcp", 3).retry, 0u);
  EXPECT_EQ(rec.CountLines("Attempt to connect to  iot  retry: 0"), 2);
  // dial.retry counts the two races that followed the first one.
  EXPECT_EQ(Rate("dial.retry"), 2u);
  cancel();
  EXPECT_EQ(Get(f).error(), ErrCanceled);
  // A cancelled dial does not count as given up.
  EXPECT_EQ(Errors("dial.gaveup"), 0u);
}

TEST_F(DialerTest, ADialGivesUpOnceGiveupHasPassed) {
  ASSERT_FALSE(d->SetConfig(R"({"Net": {"Giveup": "90s", "Servers": {"iot": [)" +
                            Server("A", "127.0.0.1:" + std::to_string(testing::ClosedPort())) + "]}}}"));
  auto f = Start();
  // The timers are 1s head start, 30s back-off, 1s head start, 60s back-off; the last advance
  // carries the clock from 32s to 92s, past the 90s Giveup, so no third race starts.
  for (std::chrono::nanoseconds step : {1s, 30s, 1s, 60s}) {
    ASSERT_TRUE(time->WaitTimer(step));
    time->Advance(step);
  }
  auto conn = Get(f);
  ASSERT_FALSE(conn);
  // Giving up ends the dial with the cancellation's error, ErrCanceled.
  EXPECT_EQ(conn.error(), ErrCanceled);
  EXPECT_EQ(Errors("dial.gaveup"), 1u);
  EXPECT_EQ(rec.CountLines("Attempt to connect to  iot  retry: 1"), 1);
  EXPECT_EQ(rec.CountLines("Attempt to connect to  iot  retry: 2"), 0);
}

TEST_F(DialerTest, AnUnknownClientCertificateEndsTheAttemptBeforeItConnects) {
  // The ClientCertId names no entry of Certificates; port 1 is never contacted.
  ASSERT_FALSE(d->SetConfig(R"({"Net": {"Servers": {"iot": [)" + Server("A", "127.0.0.1:1", R"(, "ClientCertId": "nope")") +
                            "]}}}"));
  auto [ctx, cancel] = WithCancel(Context());
  auto f = Start(ctx);
  // The failure is reported as "config.cert" under the certificate's Id, and no "Connecting to"
  // line is written.
  auto rep = rec.WaitReport("config.cert");
  EXPECT_EQ(rep.id, "nope");
  EXPECT_EQ(rep.error, "certificate nope is not set");
  cancel();
  (void)Get(f);
  EXPECT_EQ(rec.CountLines("Connecting to  ", true), 0);
}

TEST_F(DialerTest, AnAliasWithoutServersIsReportedAsConfig) {
  ASSERT_FALSE(d->SetConfig(R"({"Net": {"Id": "v7", "Servers": {"other": [{"Host": "h"}]}}})"));
  auto [ctx, cancel] = WithCancel(Context());
  auto f = Start(ctx);
  // An alias absent from Servers is reported as "config" under the configuration's Id, with a
  // console line naming the alias.
  auto rep = rec.WaitReport("config");
  EXPECT_EQ(rep.id, "v7");
  EXPECT_TRUE(rec.WaitLine("No configuration for  iot"));
  cancel();
  (void)Get(f);
}

TEST_F(DialerTest, TlsRejectionsAreReportedUnderTheServerId) {
  Peer a(TlsServer([](std::shared_ptr<TlsStream> s) { return Drain(s); }));
  struct Case {
    const char* what;
    std::string extra;
    bool amazonOnly;
    std::string error;
  };
  int n = 0;
  // The untrusted case trusts only the built-in roots; the wrong-name case asks for a name the
  // server certificate does not hold; the last case limits the handshake to MaxVersion 771
  // (0x0303, TLS 1.2) with a single given suite.
  for (const auto& c : {Case{"untrusted", "", true, "certificate verify failed"},
                        Case{"wrong name", R"(, "ServerName": "other.test")", false, "certificate verify failed"},
                        Case{"no known suite", R"(, "MaxVersion": 771, "CipherSuites": [65278])", false, "cipher suites"}}) {
    // Each case gets a fresh dialer sharing the registry and recorder, so n and the meter totals
    // run across all three cases.
    auto dd = NewDialer({time, [] { return 0.0; }, rec.Console(), &registry});
    dd->Progress = rec.Progress();
    if (!c.amazonOnly) dd->RootCA.Pool = pki.Roots();
    dd->AddDefaultRootCAs();
    std::string server = R"({"Id": "S", "Host": )" + Q(a.Addr()) + R"(, "ServerName": "localhost")" + c.extra + "}";
    ASSERT_FALSE(dd->SetConfig(R"({"Net": {"Servers": {"tls": [)" + server + "]}}}"));
    auto [ctx, cancel] = WithCancel(Context());
    auto f = asio::co_spawn(IoExecutor(), dd->Dial(ctx, "tls"), asio::use_future);
    auto rep = rec.WaitReport("tls", ++n);
    EXPECT_EQ(rep.id, "S") << c.what;
    EXPECT_NE(rep.error.find(c.error), std::string::npos) << c.what << ": " << rep.error << " / " << rep.state;
    cancel();
    (void)Get(f);
    EXPECT_TRUE(RunSync(dd->Close(10s)));
  }
  EXPECT_EQ(Errors("dial.tls", "tls"), 3u);
  EXPECT_EQ(rec.CountLines("Rejected by tls:  127.0.0.1:", true), 3);
}

TEST_F(DialerTest, ClientCertificateAlpnVersionCipherSuiteAndKeyLogReachTheHandshake) {
  testing::TempDir dir("dial-keylog");
  const std::string keyLog = (dir.path / "keys.log").string();
  // The server asks for a client certificate signed by the PKI roots and offers "mqtt" and
  // "x-other"; the client offers "x-none" and "mqtt", so "mqtt" is the one they share.
  TlsServerConfig server{.clientRoots = pki.Roots(), .nextProtos = {"mqtt", "x-other"}};
  Peer a(TlsServer([](std::shared_ptr<TlsStream> s) { return Drain(s); }, server));
  ASSERT_FALSE(d->SetConfig(fmt::format(
      R"({{"Net": {{"KeyLogWriter": {}, "Certificates": {{"c1": {{"Cert": {}, "Key": {}}}}},
          "Servers": {{"iot": [{}]}}}}}})",
      Q(keyLog), Q(pki.Pem("client.crt")), Q(pki.Pem("client.key")),
      Server("A", a.Addr(), R"(, "ClientCertId": "c1", "NextProtos": ["x-none", "mqtt"], "MaxVersion": 771,
                              "CipherSuites": [4865, 49195])"))));
  auto f = Start();
  auto conn = Get(f);
  ASSERT_TRUE(conn) << ErrText(conn.error());
  auto tls = std::dynamic_pointer_cast<TlsStream>(*conn);
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->NegotiatedProtocol(), "mqtt");
  // MaxVersion 771 is 0x0303, TLS 1.2.
  EXPECT_EQ(tls->Version(), 0x0303);
  // 49195 in the client's CipherSuites is 0xC02B.
  EXPECT_EQ(tls->CipherSuite(), 0xC02B);  // ECDHE-ECDSA-AES128-GCM-SHA256
  (void)tls->Close();
  // The key log's first line is a CLIENT_RANDOM entry written during the handshake.
  EXPECT_EQ(dir.Read("keys.log").rfind("CLIENT_RANDOM ", 0), 0u) << dir.Read("keys.log");

  // Without the certificate the server refuses the handshake.
  ASSERT_FALSE(d->SetConfig(R"({"Net": {"Servers": {"bare": [)" + Server("B", a.Addr(), R"(, "MaxVersion": 771)") + "]}}}"));
  auto [ctx, cancel] = WithCancel(Context());
  auto g = Start(ctx, "bare");
  EXPECT_EQ(rec.WaitReport("tls").id, "B");
  cancel();
  (void)Get(g);
}

TEST_F(DialerTest, OfTwoAttemptsThatFinishTlsTheFirstWinsAndTheOtherIsWasted) {
  // A answers CONNECT only when the test says so: its attempt holds the race's
  // lock meanwhile, and B finishes TLS behind it.
  Recorder events;
  // go works as a gate: A's script waits on Done(go) until release cancels it.
  auto [go, release] = WithCancel(Context());
  Peer a(TlsServer([&events, go = go](std::shared_ptr<TlsStream> s) -> Task<> {
    mqttio::Decoder dec(*s);
    auto p = co_await dec.Decode();
    if (!p || p->Type != mqttio::CONNECT) co_return;
    events.Console()("A connect " + p->Config.ClientId);
    (void)co_await Select(Done(go));
    mqttio::Encoder enc(*s);
    if (co_await enc.Connack(0, 0)) co_return;
    co_await Drain(s);
  }));
  Peer b(TlsServer([&events](std::shared_ptr<TlsStream> s) -> Task<> {
    events.Console()("B secured");
    co_await Drain(s);
  }));
  ASSERT_FALSE(d->SetConfig(R"({"Net": {"Servers": {"iot": [)" +
                            Server("A", a.Addr(), R"(, "MQTT": {"ClientId": "hub-1", "Clean": true, "KeepAlive": 30})") +
                            "," + Server("B", b.Addr()) + "]}}}"));
  auto f = Start();
  // A has received CONNECT with the configured ClientId and now holds the race's lock until
  // released.
  ASSERT_TRUE(events.WaitLine("A connect hub-1"));
  EXPECT_TRUE(rec.WaitLine("Connecting with clientId  hub-1"));
  ASSERT_TRUE(time->WaitTimer(1s));
  // B starts only after the 1s head start and finishes TLS while A still holds the lock.
  time->Advance(1s);
  ASSERT_TRUE(events.WaitLine("B secured"));
  release();
  auto conn = Get(f);
  ASSERT_TRUE(conn) << ErrText(conn.error());
  auto mq = std::dynamic_pointer_cast<mqttio::Conn>(*conn);
  ASSERT_TRUE(mq);
  EXPECT_EQ(mq->Config().ClientId, "hub-1");
  EXPECT_EQ(mq->Config().KeepAlive, 30);
  EXPECT_EQ(mq->RemoteAddr().text, a.Addr());
  // B's secured connection loses to A's and is counted as wasted, with one "Already connected"
  // line.
  EXPECT_TRUE(rec.WaitLine("Already connected"));
  (void)mq->Close();
  ASSERT_TRUE(RunSync(d->Close(10s)));
  EXPECT_EQ(Rate("dial.wasted"), 1u);
  EXPECT_EQ(Rate("dial.connected"), 1u);
  EXPECT_EQ(rec.CountLines("Already connected"), 1);
}

TEST_F(DialerTest, AFailedMqttHandshakeIsReportedAndCounted) {
  Peer a(TlsServer([](std::shared_ptr<TlsStream> s) -> Task<> {
    mqttio::Decoder dec(*s);
    (void)co_await dec.Decode();  // and close: the broker refuses
  }));
  ASSERT_FALSE(d->SetConfig(R"({"Net": {"Servers": {"iot": [)" + Server("A", a.Addr(), R"(, "MQTT": {"ClientId": "x"})") +
                            "]}}}"));
  auto [ctx, cancel] = WithCancel(Context());
  auto f = Start(ctx);
  // The failure is reported as "mqtt" under the server's Id and counted in dial.mqtt.
  EXPECT_EQ(rec.WaitReport("mqtt").id, "A");
  EXPECT_TRUE(rec.WaitLine("Rejected by mqtt:  127.0.0.1:", true));
  EXPECT_EQ(Errors("dial.mqtt"), 1u);
  cancel();
  (void)Get(f);
}

TEST_F(DialerTest, APeerThatStallsMidHandshakeHoldsUpNeitherTheCancelledDialNorTheClose) {
  // The peer accepts TCP but never answers the TLS handshake.
  Peer silent([](StreamPtr c) { return Drain(c); });
  ASSERT_FALSE(d->SetConfig(R"({"Net": {"Servers": {"iot": [)" + Server("A", silent.Addr()) + "]}}}"));
  auto [ctx, cancel] = WithCancel(Context());
  auto f = Start(ctx);
  ASSERT_TRUE(rec.WaitLine("Connected to  " + silent.Addr(), true));
  cancel();
  auto conn = Get(f);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), ErrCanceled);
  EXPECT_TRUE(RunSync(d->Close(5s)));
  // The attempt cut off by the cancel adds no "tls" report, and none is counted.
  EXPECT_EQ(rec.WaitReport("tls", 1, 0s).state, "<none>");  // the race's losers stay silent
  EXPECT_EQ(Errors("dial.tls"), 0u);
}

TEST_F(DialerTest, TheBuiltInRootsAreTheFourAmazonRootsAddedToACopyOfThePool) {
  // Keeps the pool holding the PKI's single root, to show AddDefaultRootCAs builds a new pool
  // instead of changing it.
  auto before = d->RootCA.Pool;
  d->AddDefaultRootCAs();
  ASSERT_EQ(d->RootCA.Pool->Size(), 5u);
  EXPECT_EQ(before->Size(), 1u);  // the pool it started from is left as it was
  // Indexes 1 to 4 are the built-in roots, in order after the PKI root at index 0.
  for (int i = 1; i <= 4; ++i) {
    char cn[256];
    X509_NAME_get_text_by_NID(X509_get_subject_name(d->RootCA.Pool->Certificates()[i].get()), NID_commonName, cn,
                              sizeof cn);
    EXPECT_EQ(std::string(cn), "Amazon Root CA " + std::to_string(i));
  }
  auto fresh = NewDialer();
  fresh->AddDefaultRootCAs();
  // A dialer with no pool gets one holding just the four built-in roots.
  EXPECT_EQ(fresh->RootCA.Pool->Size(), 4u);
  // A PEM text holding no certificate ends the process with exit code 1 and the message on
  // standard error.
  EXPECT_EXIT(addRootCAs(*fresh, "no certificate here"), ::testing::ExitedWithCode(1), "builtin CA certs are invalid");
}

}  // namespace
}  // namespace hya::dial
