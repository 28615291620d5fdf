/*
 * Connects an alias to one of its configured servers by racing attempts. Dial creates a Race and
 * spawns retryLoop, which runs startRace, backs off and repeats until a connection wins, the
 * caller cancels, Close runs or the give-up time passes. startRace copies the settings into a
 * Snapshot and spawns one attempt per proxy and server, a head start apart. Each attempt goes
 * through connect, secure and handOver, where the race's token lock lets only one attempt at a
 * time do the MQTT handshake and hand its stream to Dial.
 */
#include "net/dial/dial.hpp"

#include <cctype>
#include <random>

#include "async/fatal.hpp"
#include "encoding/config/config.hpp"
#include "net/dial/proxy.hpp"
#include "net/dial/roots.hpp"
#include "net/dial/tcp.hpp"
#include "net/dial/tls.hpp"

namespace hya::dial {

namespace {

// The real time source: After gives a child of parent that ends after d, so the timer also ends
// when its parent does.
class SteadyTime final : public TimeSource {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  std::pair<Context, CancelFunc> After(const Context& parent, std::chrono::nanoseconds d) override {
    return WithTimeout(parent, std::chrono::duration_cast<Clock::duration>(d));
  }
};

// One generator shared by every call and seeded once from random_device; the mutex serialises
// retry loops drawing from it concurrently.
std::function<double()> seededUniform() {
  struct Source {
    std::mutex mu;
    std::mt19937_64 gen{std::random_device{}()};
    std::uniform_real_distribution<double> dist{0.0, 1.0};
  };
  auto s = std::make_shared<Source>();
  return [s] {
    std::lock_guard lock(s->mu);
    return s->dist(s->gen);
  };
}

// The text that SetConfig loads: {"Net": {...}}.
struct ConfigText {
  Settings Net;
  static constexpr auto Fields() { return std::tuple{json::F("Net", &ConfigText::Net)}; }
};

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps tolower's argument valid for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An empty URL and the direct entry both yield "none".
std::string schemeOf(const Proxy& p) { return p.URL.Empty() ? std::string("none") : lower(p.URL.Get().scheme()); }

// host with ":443" added when it names no port ("[v6]:443" for a bare IPv6 address).
std::string withDefaultPort(const std::string& host) {
  // Examples: "h" gives "h:443", "h:8883" is kept, "[::1]" gives "[::1]:443", and "::1", with more
  // than one colon, is taken as a bare IPv6 address and bracketed.
  if (host.starts_with('[')) return host.find("]:") == std::string::npos ? host + ":443" : host;
  auto colons = std::count(host.begin(), host.end(), ':');
  if (colons == 0) return host + ":443";
  if (colons == 1) return host;
  return "[" + host + "]:443";
}

// The proxy's host as the summary shows it: empty for the direct entry.
std::string proxyHost(const Proxy& p) {
  if (p.URL.Empty()) return {};
  return std::string(p.URL.Get().encoded_host_and_port());
}

// Scheme "none" makes connect dial the server itself; if parsing fails the URL stays empty, which
// schemeOf also reads as none.
Proxy directProxy() {
  Proxy p;
  if (auto u = config::URL::Parse("none:")) p.URL = *u;
  return p;
}

}  // namespace

std::shared_ptr<TimeSource> SystemTime() { return std::make_shared<SteadyTime>(); }

// What a race runs on: the configuration as it was when the race started.
struct Dialer::Snapshot {
  Settings s;
  std::shared_ptr<KeyLog> keyLog;
};

struct Dialer::Race {
  std::string alias;
  Meters m;
  // The winner's stream passes from handOver to Dial through this queue.
  Queue<StreamPtr> winner{0};
  // Attempts since the last refresh, shown in progress reports.
  std::atomic<std::uint32_t> retry{0};
  // A child of the caller's context; cancel ends the race, its retry loop and every attempt.
  Context ctx;
  CancelFunc cancel;
  std::mutex mu;
  bool done = false;  // a connection was handed over
  // The race's lock, held by an attempt from its check of done to the end of
  // its hand-over (the MQTT handshake included): one token when free. A
  // queue, so that holding it across a suspension blocks no thread.
  Queue<int> lock{1};
  Context::Subscription closing;  // the dialer's Close ends the race

  // Puts the token back; Dial calls this once so that the lock starts free.
  void unlock() {
    int token = 0;
    (void)lock.TrySend(token);
  }
  bool decided() {
    std::lock_guard l(mu);
    return done;
  }
};

// Each missing seam gets a default: real time, a seeded uniform source, a console that drops text,
// and the process-wide registry.
Dialer::Dialer(Seams seams)
    : time_(seams.time ? seams.time : SystemTime()),
      uniform_(seams.uniform ? seams.uniform : seededUniform()),
      console_(seams.console ? seams.console : [](std::string_view) {}),
      meters_(seams.registry ? *seams.registry : metric::Default()) {}

Dialer::~Dialer() = default;

// Made shared because Dial and DialFunc use shared_from_this; the settings are normalized before
// anything reads them.
std::shared_ptr<Dialer> NewDialer(Seams seams) {
  auto d = std::make_shared<Dialer>(std::move(seams));
  config::Normalize(static_cast<Settings&>(*d));
  return d;
}

void addRootCAs(Dialer& d, std::string_view pem) {
  auto certs = config::ReadPemCertificates(pem);
  // PEM text with no certificate in it ends the process with status 1.
  if (certs.empty()) {
    Exit(1, "builtin CA certs are invalid");
  }
  std::unique_lock lock(d.mu_);
  // A pool of its own: the pool it started from may be shared with others.
  auto pool = d.RootCA.Pool ? std::make_shared<config::CertificatePool>(*d.RootCA.Pool)
                            : std::make_shared<config::CertificatePool>();
  for (auto& c : certs) pool->Add(std::move(c));
  d.RootCA.Pool = std::move(pool);
}

void Dialer::AddDefaultRootCAs() { addRootCAs(*this, kDefaultRootCAs); }

// Loads text over a copy of the current settings, so fields the text leaves out keep their values.
Error Dialer::SetConfig(std::string_view text) {
  Error keyLogErr;
  std::string id;
  {
    std::unique_lock lock(mu_);
    ConfigText t;
    t.Net = static_cast<const Settings&>(*this);
    Error err = config::Load(text, t);
    static_cast<Settings&>(*this) = std::move(t.Net);
    if (err) return err;
    // Defaults are Id "config" and, with no proxies, a single direct entry; with no servers the
    // error returns before any refresh.
    if (Id.empty()) Id = "config";
    if (Proxies.empty()) Proxies.push_back(directProxy());
    if (Servers.empty()) return ErrNoServers;

    say(fmt::format("Proxy count  {}", Proxies.size()));
    for (std::size_t i = 0; i < Proxies.size(); ++i) say(fmt::format("Proxy  {} {}", i, proxyHost(Proxies[i])));
    say(fmt::format("Server count  {}", Servers.size()));
    for (auto& [alias, list] : Servers) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        // A server with no Host is dialed at its ServerName; list is a reference, so this changes
        // the stored settings.
        if (list[i].Host.empty()) list[i].Host = list[i].ServerName;
        say(fmt::format("Server  {}   {} {}", alias, i, list[i].ServerName));
      }
    }
    if (!KeyLogWriter.empty()) {
      // A failed open leaves no key log, and the error is reported once the lock is released.
      auto opened = KeyLog::Open(KeyLogWriter);
      keyLog_ = opened ? *opened : nullptr;
      if (!opened) keyLogErr = opened.error();
    } else {
      keyLog_ = nullptr;
    }
    id = Id;
  }
  // reportAlways and Refresh lock mu_ themselves, so they run only after the unique lock above is
  // gone.
  if (keyLogErr) reportAlways(0, id, "config.keylog", keyLogErr);
  Refresh();
  return {};
}

// Returns the next wait and the give-up time. Below BackoffMin the base is BackoffMin, below
// BackoffMax it is twice previous, and otherwise it is BackoffMax; a random share of Jiggle is
// added. With 1 s, 8 s and no jiggle, waits from zero go 1, 2, 4, 8, 8 s.
std::pair<config::Duration, config::Duration> Dialer::Backoff(config::Duration previous) {
  std::shared_lock lock(mu_);
  config::Duration base = previous < BackoffMin   ? BackoffMin
                          : previous < BackoffMax ? config::Duration{2 * previous.ns}
                                                  : BackoffMax;
  const double r = uniform_();
  return {config::Duration{base.ns + static_cast<std::int64_t>(static_cast<double>(Jiggle.ns) * r)}, Giveup};
}

std::shared_ptr<Dialer::Signal> Dialer::subscribe() {
  auto s = std::make_shared<Signal>(0);
  std::unique_lock lock(mu_);
  subs_.push_back(s);
  return s;
}

void Dialer::deRegister(const std::shared_ptr<Signal>& s) {
  std::unique_lock lock(mu_);
  // Removes by pointer identity; each Dial removes its own signal before returning.
  subs_.remove(s);
}

void Dialer::refreshLocked() {
  // Capacity 0: only a dial that is waiting between races takes the signal.
  for (auto& s : subs_) {
    int one = 1;
    (void)s->TrySend(one);
  }
}

void Dialer::Refresh() {
  std::unique_lock lock(mu_);
  refreshLocked();
}

// Progress is copied under the read lock and called without it, so the callback may call back into
// the dialer.
void Dialer::reportAlways(std::uint32_t retry, const std::string& id, const std::string& state, Error err) {
  ProgressFunc progress;
  {
    std::shared_lock lock(mu_);
    progress = Progress;
  }
  if (progress) progress(retry, id, state, std::move(err));
}

void Dialer::report(const Race& race, const std::string& id, const std::string& state, Error err) {
  if (race.ctx.IsDone()) return;  // the losers of a finished race stay silent
  reportAlways(race.retry.load(), id, state, std::move(err));
}

// The returned function keeps the dialer alive for as long as the function exists.
Dialer::DialFn Dialer::DialFunc(std::string alias) {
  return [self = shared_from_this(), alias](Context ctx) { return self->Dial(std::move(ctx), alias); };
}

// Cancels every spawned retry loop and attempt, then waits at most bound for them; the result is
// Wait's.
Task<bool> Dialer::Close(Clock::duration bound) {
  group_.Cancel();
  co_return co_await group_.Wait(bound);
}

Task<Result<StreamPtr>> Dialer::Dial(Context ctx, std::string alias) {
  auto self = shared_from_this();
  auto race = std::make_shared<Race>();
  race->alias = alias;
  race->m = meters_.For(alias);
  race->unlock();  // the lock starts free
  std::tie(race->ctx, race->cancel) = WithCancel(ctx);
  // Close cancels group_'s context, and that cancels this race too.
  race->closing = group_.Ctx().OnDone([cancel = race->cancel](Error) { cancel(); });
  // The retry loop waits on this signal between races.
  auto refresh = subscribe();

  // If the group accepts no more work, the race is cancelled at once so that the Select below
  // returns.
  if (!group_.Spawn("dial retry loop", retryLoop(self, race, refresh))) race->cancel();
  // Waits for a stream from handOver or for the race to end: the caller cancels, Close runs, or
  // the retry loop gives up.
  auto got = co_await Select(Recv(race->winner), Done(race->ctx));

  std::string id;
  {
    std::shared_lock lock(mu_);
    id = Id;
  }
  Result<StreamPtr> out = std::unexpected(Error());
  // A received stream means success; anything else is reported as cancelled with the race
  // context's error.
  if (got.index() == 0 && std::get<0>(got)) {
    reportAlways(race->retry.load(), id, "connected", {});
    race->m.connected.Add();
    out = std::move(*std::get<0>(got));
  } else {
    Error reason = race->ctx.Err();
    reportAlways(race->retry.load(), id, "cancelled", reason);
    race->m.cancelled.Add();
    out = std::unexpected(reason);
  }
  // Ending the race stops the retry loop and any attempt still running; the winner's stream stays
  // open because handOver reset its abort subscription.
  race->cancel();
  deRegister(refresh);
  co_return out;
}

// Starts races until the give-up time, measured from the loop's start, has passed. startRace
// returns one head start after its last spawn, not when its attempts end, so attempts from one
// race can still be running during the next.
Task<> Dialer::retryLoop(std::shared_ptr<Dialer> self, std::shared_ptr<Race> race, std::shared_ptr<Signal> refresh) {
  const auto start = time_->Now();
  config::Duration previous;
  std::chrono::nanoseconds limit = std::chrono::hours(1);  // before the first race: always start it
  while (time_->Now() - start < limit) {
    say(fmt::format("Attempt to connect to  {}  retry: {}", race->alias, race->retry.load()));
    co_await startRace(self, race);
    // previous is the full delay, jitter included, so the next base doubles that.
    auto [delay, giveup] = Backoff(previous);
    previous = delay;
    // Giveup is read again after every race, so a new configuration applies from the next check.
    limit = giveup.Std();
    auto [timer, stop] = time_->After(race->ctx, delay.Std());
    // A refresh wakes the loop early and resets retry; the timer's end adds one to it.
    auto woke = co_await Select(Recv(*refresh), Done(timer), Done(race->ctx));
    stop();
    // The race has ended, by a winner, the caller or Close: no further races.
    if (race->ctx.IsDone()) co_return;
    if (woke.index() == 0) {
      race->retry.store(0);
    } else {
      race->retry.fetch_add(1);
    }
    race->m.retry.Add();
  }
  // Having given up, the loop cancels the race, so Dial reports cancelled with the context's
  // error.
  race->m.gaveup.Add();
  race->cancel();
}

Task<> Dialer::startRace(std::shared_ptr<Dialer> self, std::shared_ptr<Race> race) {
  // A copy taken under the read lock: the lock is not held across the head starts.
  auto snap = std::make_shared<Snapshot>();
  {
    std::shared_lock lock(mu_);
    snap->s = static_cast<const Settings&>(*this);
    snap->keyLog = keyLog_;
  }
  // A missing alias or an empty list ends this race with a config report; the loop still backs off
  // and tries again, which picks up a later SetConfig.
  auto it = snap->s.Servers.find(race->alias);
  if (it == snap->s.Servers.end() || it->second.empty()) {
    say("No configuration for  " + race->alias);
    report(*race, snap->s.Id, "config", {});
    co_return;
  }
  const auto& servers = it->second;
  // Proxies outer, servers inner: every server is tried through the first proxy before the second
  // proxy is used.
  for (const auto& proxy : snap->s.Proxies) {
    for (const auto& server : servers) {
      if (race->ctx.IsDone()) co_return;
      (void)group_.Spawn("dial attempt", attempt(self, race, snap, proxy, server));
      // The timer is a child of the race context, so a finished race cuts the wait short and the
      // check above then ends the loop.
      auto [headStart, stop] = time_->After(race->ctx, snap->s.HeadStart.Std());
      (void)co_await Select(Done(headStart));
      stop();
    }
  }
}

// What the first steps of an attempt hand to the last: the secured connection,
// and the subscription that closes it when the race ends.
struct Dialer::Secured {
  StreamPtr conn;
  std::string local, remote;
  // Closes the raw connection if the race ends before the hand-over.
  Context::Subscription abort;
};

// self keeps the dialer alive while the attempt runs.
Task<> Dialer::attempt([[maybe_unused]] std::shared_ptr<Dialer> self, std::shared_ptr<Race> race,
                       std::shared_ptr<const Snapshot> snap, Proxy proxy, Server server) {
  auto secured = co_await secure(race, snap, proxy, server);
  if (!secured) co_return;
  co_await handOver(race, server, std::move(secured));
}

Task<std::unique_ptr<Dialer::Secured>> Dialer::secure(std::shared_ptr<Race> race, std::shared_ptr<const Snapshot> snap,
                                                      Proxy proxy, Server server) {
  // 1. The client certificate.
  std::optional<config::TlsCertificate> cert;
  // A named client certificate that is not configured fails the attempt before any connection is
  // made.
  if (!server.ClientCertId.empty()) {
    auto c = snap->s.Certificates.find(server.ClientCertId);
    if (c == snap->s.Certificates.end()) {
      report(*race, server.ClientCertId, "config.cert",
             Error::New("certificate " + server.ClientCertId + " is not set"));
      co_return nullptr;
    }
    cert = c->second.Cert;
  }
  auto out = co_await connect(race, snap, proxy, server);
  if (!out) co_return nullptr;
  StreamPtr conn = out->conn;
  const Settings& cfg = snap->s;
  const Meters& m = race->m;
  const std::string scheme = schemeOf(proxy);

  // 6. The proxy's handshake.
  Error perr;
  const metric::Rate* failures = nullptr;
  // Other schemes, "none" included, skip the proxy handshake and leave perr empty, so failures is
  // set whenever perr is.
  if (scheme == "http" || scheme == "https") {
    perr = co_await httpsProxy(*conn, proxy.URL, server.Host);
    failures = &m.proxy;
  } else if (scheme == "socks" || scheme == "socks5" || scheme == "socks5h") {
    perr = co_await sock5Proxy(*conn, proxy.URL, server.Host);
    failures = &m.sock5;
  } else if (scheme == "socks4" || scheme == "socks4a") {
    perr = co_await sock4Proxy(*conn, proxy.URL, server.Host);
    failures = &m.sock4;
  }
  if (perr) {
    (void)conn->Close();
    // Failures caused by the end of the race are neither counted nor reported.
    if (race->ctx.IsDone()) co_return nullptr;
    failures->Add();
    report(*race, proxy.Id, "proxy", perr);
    co_return nullptr;
  }

  // 7. TLS.
  TlsClientConfig tc;
  tc.roots = cfg.RootCA.Pool;
  tc.serverName = server.ServerName;
  tc.certificate = std::move(cert);
  tc.cipherSuites = server.CipherSuites;
  tc.minVersion = server.MinVersion;
  tc.maxVersion = server.MaxVersion;
  tc.nextProtos = server.NextProtos;
  tc.keyLog = snap->keyLog;
  // A failed set-up and a failed handshake both count as TLS failures.
  auto tls = TlsStream::Client(conn, tc);
  Error terr;
  if (tls) {
    terr = co_await (*tls)->Handshake();
  } else {
    terr = tls.error();
  }
  if (terr) {
    (void)conn->Close();
    if (race->ctx.IsDone()) co_return nullptr;
    say(fmt::format("Rejected by tls:  {}   {} : {}", out->local, out->remote, terr));
    m.tls.Add();
    report(*race, server.Id, "tls", terr);
    co_return nullptr;
  }
  // From here the TLS stream is used; abort still closes the underlying connection.
  out->conn = *tls;
  co_return out;
}

Task<std::unique_ptr<Dialer::Secured>> Dialer::connect(std::shared_ptr<Race> race, std::shared_ptr<const Snapshot> snap,
                                                       Proxy proxy, Server server) {
  const Settings& cfg = snap->s;
  const Meters& m = race->m;
  const bool direct = schemeOf(proxy) == "none";

  // 2-5. TCP to the server, or to the proxy.
  const std::string target = direct ? withDefaultPort(server.Host) : std::string(proxy.URL.Get().encoded_host_and_port());
  TcpOptions tcp;
  tcp.fallbackDelay = cfg.FallbackDelay.Std();
  tcp.keepAlive = cfg.KeepAlive.Std();
  if (!cfg.LocalAddr.empty()) {
    auto local = co_await Resolve(race->ctx, cfg.LocalAddr, true);
    if (!local) {
      report(*race, cfg.Id, "localaddr", local.error());
      co_return nullptr;
    }
    // Only the first resolved address is used as the local end.
    tcp.local = local->front();
  }
  say("Connecting to  " + target);
  // The timeout is a child of the race context and bounds the whole TCP dial; stopLimit releases
  // it whatever the result.
  auto [limit, stopLimit] = time_->After(race->ctx, cfg.Timeout.Std());
  auto dialed = co_await DialTCP(race->ctx, limit, target, tcp);
  stopLimit();
  if (!dialed) {
    // Counted even when the race has ended (a connect it cut short); only the report is left out.
    const bool lookup = dialed.error().Is(ErrLookup);
    (lookup ? m.dns : m.tcp).Add();
    // The report names the failing party: the server when direct, otherwise the proxy.
    report(*race, direct ? server.Id : proxy.Id, lookup ? "dns" : "tcp", dialed.error());
    co_return nullptr;
  }
  auto out = std::make_unique<Secured>();
  StreamPtr conn = *dialed;
  // The end of the race ends this attempt at whatever step it has reached.
  out->abort = race->ctx.OnDone([conn](Error) { (void)conn->Close(); });
  out->conn = conn;
  out->local = conn->LocalAddr().text;
  out->remote = conn->RemoteAddr().text;
  say(fmt::format("Connected to  {} {}   {}", target, out->local, out->remote));
  co_return out;
}

// The holder of the race's lock checks done again, performs any MQTT handshake and offers the
// stream to Dial, so only one stream is handed over.
Task<> Dialer::handOver(std::shared_ptr<Race> race, Server server, std::unique_ptr<Secured> sec) {
  const Meters& m = race->m;
  StreamPtr conn = sec->conn;

  // 8. The race's lock: only one connection is handed over.
  auto locked = co_await Select(Recv(race->lock), Done(race->ctx));
  // holding is false when the race ended while this attempt waited for the token.
  const bool holding = locked.index() == 0;
  // An attempt that gets the lock after a winner, or after the race ended, closes its stream and
  // counts it as wasted.
  if (!holding || race->decided() || race->ctx.IsDone()) {
    say("Already connected");
    m.wasted.Add();
    (void)conn->Close();
    if (holding) race->unlock();
    co_return;
  }

  // 9. The MQTT handshake, when the server has one.
  if (server.MQTT) {
    say("Connecting with clientId  " + server.MQTT->ClientId);
    mqttio::Config mc = *server.MQTT;
    Error merr = co_await mqttio::Connect(*conn, mc);
    if (merr) {
      (void)conn->Close();
      // The token goes back before the context check and the report, so the next attempt can go
      // on.
      race->unlock();
      if (race->ctx.IsDone()) co_return;
      say(fmt::format("Rejected by mqtt:  {}   {} : {}", sec->local, sec->remote, merr));
      m.mqtt.Add();
      report(*race, server.Id, "mqtt", merr);
      co_return;
    }
    conn = std::make_shared<mqttio::Conn>(conn, mc);
  }

  // 10. The hand-over; from here the race's end no longer closes the connection.
  sec->abort.Reset();
  // Also ends if the race ends first, for example when Dial's caller gives up at the same moment.
  auto handed = co_await Select(Put(race->winner, conn), Done(race->ctx));
  if (handed.index() == 0 && std::get<0>(handed)) {
    {
      std::lock_guard l(race->mu);
      // done is set before the token goes back, so the attempt that takes the lock next sees
      // decided() and gives up.
      race->done = true;
    }
    race->unlock();
    race->cancel();  // stops the retry loop, the start-up and the other attempts
    co_return;
  }
  // The race ended before Dial took the stream: close it and free the lock.
  m.wasted.Add();
  (void)conn->Close();
  race->unlock();
}

}  // namespace hya::dial
