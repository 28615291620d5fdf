// The racing dialer: the bridge's connection to the remote broker. A dial for
// an alias races one attempt per (proxy, server) pair, started one after the
// other with a head start between them; the first attempt that gets through
// TCP, the proxy handshake, TLS and (when the server has one) the MQTT
// CONNECT wins. When no attempt wins, the race starts again after a
// randomised exponential back-off, until the dial gives up. Every step
// reports to the Progress callback.
//
// A Dialer is shared (NewDialer): its dials' tasks hold it. Set RootCA and
// Progress before the first Dial or SetConfig; after that the configuration
// changes only through SetConfig, which may run at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/context.hpp"
#include "async/queue.hpp"
#include "async/stream.hpp"
#include "async/task_group.hpp"
#include "encoding/config/certificate.hpp"
#include "encoding/config/duration.hpp"
#include "encoding/config/url.hpp"
#include "encoding/json/reader.hpp"
#include "metric/metric.hpp"
#include "net/dial/metrics.hpp"
#include "net/mqtt/mqttio/mqttio.hpp"

namespace hya::dial {

inline const Error ErrNoServers = Error::New("dial: no servers in configuration");

// A proxy to race through; the scheme "none" is a direct connection.
struct Proxy {
  std::string Id;
  config::URL URL;  // a missing port is 1080 for "sock..." schemes, else 443
  int Weight = 0;   // carried, not used by the race
  int Group = 0;
  static constexpr auto Fields() {
    return std::tuple{json::F("Id", &Proxy::Id), json::F("URL", &Proxy::URL), json::F("Weight", &Proxy::Weight),
                      json::F("Group", &Proxy::Group)};
  }
};

// The CONNECT a server's connections send before they are handed over.
struct MQTTConfig : mqttio::Config {
  static constexpr auto Fields() {
    using C = mqttio::Config;
    return std::tuple{json::F("Clean", &C::Clean),       json::F("QoS", &C::QoS).Min("0").Max("1"),   json::F("KeepAlive", &C::KeepAlive),
                      json::F("ClientId", &C::ClientId), json::F("Topic", &C::Topic), json::F("Will", &C::Will),
                      json::F("User", &C::User),         json::F("Password", &C::Password)};
  }
};

// A remote server entry.
struct Server {
  std::string Id;
  std::string Host;        // host or host:port; port 443 when direct and none is given
  std::string ServerName;  // TLS server name; also the Host when Host is empty
  std::string ClientCertId;
  std::vector<std::uint16_t> CipherSuites;  // IANA numbers; empty for the default
  std::uint16_t MinVersion = 0;             // 0x0303 TLS 1.2, ...; 0 for the default
  std::uint16_t MaxVersion = 0;
  std::vector<std::string> NextProtos;  // ALPN
  std::shared_ptr<MQTTConfig> MQTT;     // set: the winner is an MQTT connection
  static constexpr auto Fields() {
    return std::tuple{json::F("Id", &Server::Id),
                      json::F("Host", &Server::Host),
                      json::F("ServerName", &Server::ServerName),
                      json::F("ClientCertId", &Server::ClientCertId),
                      json::F("CipherSuites", &Server::CipherSuites),
                      json::F("MinVersion", &Server::MinVersion),
                      json::F("MaxVersion", &Server::MaxVersion),
                      json::F("NextProtos", &Server::NextProtos),
                      json::F("MQTT", &Server::MQTT)};
  }
};

// The configuration of a Dialer: the members of the "Net" object of a
// configuration text. Zero durations take their defaults.
struct Settings {
  config::Duration Giveup;         // total time after which a dial gives up
  config::Duration HeadStart;      // between starting two attempts of a race
  config::Duration BackoffMin;     // first back-off delay
  config::Duration BackoffMax;     // back-off limit
  config::Duration Jiggle;         // bound of the random part of each delay
  config::Duration FallbackDelay;  // dual-stack fallback of the TCP connect
  config::Duration KeepAlive;      // TCP keep-alive period
  config::Duration Timeout;        // limit of the TCP connect
  std::string LocalAddr;           // host:port bound before connecting; empty for any
  std::string KeyLogWriter;        // file that TLS secrets are appended to; empty for none
  std::vector<Proxy> Proxies;
  config::CertPool RootCA;  // trust anchors; no Pool: the system's roots
  std::string Id;           // of the configuration, in progress reports
  std::map<std::string, config::Certificate> Certificates;
  std::map<std::string, std::vector<Server>> Servers;  // by alias

  static constexpr auto Fields() {
    using S = Settings;
    return std::tuple{json::F("Giveup", &S::Giveup).Default("168h").Min("0"),
                      json::F("HeadStart", &S::HeadStart).Default("1s").Min("0"),
                      json::F("BackoffMin", &S::BackoffMin).Default("30s").Min("0"),
                      json::F("BackoffMax", &S::BackoffMax).Default("10m").Min("0"),
                      json::F("Jiggle", &S::Jiggle).Default("20s").Min("0"),
                      json::F("FallbackDelay", &S::FallbackDelay).Default("300ms").Min("0"),
                      json::F("KeepAlive", &S::KeepAlive).Default("15s").Min("0"),
                      json::F("Timeout", &S::Timeout).Default("2m").Min("0"),
                      json::F("LocalAddr", &S::LocalAddr),
                      json::F("KeyLogWriter", &S::KeyLogWriter),
                      json::F("Proxies", &S::Proxies),
                      json::F("RootCA", &S::RootCA),
                      json::F("Id", &S::Id),
                      json::F("Certificates", &S::Certificates),
                      json::F("Servers", &S::Servers)};
  }
};

// The progress sink: (retry count, id, state, error or null). Called from
// several tasks at once.
using ProgressFunc = std::function<void(std::uint32_t retry, const std::string& id, const std::string& state, Error err)>;

// Time as the dialer sees it.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Clock::time_point Now() = 0;
  // A context that ends once d has passed, or with parent; stop releases it early.
  virtual std::pair<Context, CancelFunc> After(const Context& parent, std::chrono::nanoseconds d) = 0;
};
std::shared_ptr<TimeSource> SystemTime();

// What a Dialer takes from its surroundings; each left empty is the real one.
struct Seams {
  std::shared_ptr<TimeSource> time;               // the steady clock and its timers
  std::function<double()> uniform;                // r in [0, 1); a seeded generator
  std::function<void(std::string_view)> console;  // one line, without its end; empty: nowhere
  metric::Registry* registry = nullptr;           // metric::Default()
};

class Dialer : public Settings, public std::enable_shared_from_this<Dialer> {
 public:
  using DialFn = std::function<Task<Result<StreamPtr>>(Context)>;

  explicit Dialer(Seams seams);
  ~Dialer();

  ProgressFunc Progress;  // not part of the configuration text

  // Adds the built-in roots (Amazon Root CA 1 to 4) to RootCA, starting an
  // empty pool when there is none. Ends the program with "builtin CA certs are
  // invalid" when the built-in text yields no certificate.
  void AddDefaultRootCAs();

  // Loads {"Net": {...}} (comments and trailing commas allowed) on top of the
  // current values: absent members keep theirs, map entries are added or
  // replaced, lists replaced, zero durations take their defaults. Writes the
  // summary to the console, opens the key log, and refreshes waiting dials.
  Error SetConfig(std::string_view text);

  // Races until a connection wins, ctx ends, or the dial gives up (then the
  // error is the cancellation's). The connection is a TlsStream, or an
  // mqttio::Conn over one when the winning server has an MQTT configuration.
  Task<Result<StreamPtr>> Dial(Context ctx, std::string alias);
  // Dial with this alias, as the MQTT client's Dial.
  DialFn DialFunc(std::string alias);

  // (next delay, give-up limit) after the previous delay.
  std::pair<config::Duration, config::Duration> Backoff(config::Duration previous);

  // Wakes every dial that waits between races: its next race starts at once,
  // with the retry count 0.
  void Refresh();

  // Ends every dial and attempt and waits for them, at most bound.
  Task<bool> Close(Clock::duration bound);

 private:
  struct Race;
  struct Snapshot;
  struct Secured;
  using Signal = Queue<int>;

  std::shared_ptr<Signal> subscribe();
  void deRegister(const std::shared_ptr<Signal>& s);
  void refreshLocked();
  void report(const Race& race, const std::string& id, const std::string& state, Error err);
  void reportAlways(std::uint32_t retry, const std::string& id, const std::string& state, Error err);
  void say(std::string_view line) { console_(line); }

  Task<> retryLoop(std::shared_ptr<Dialer> self, std::shared_ptr<Race> race, std::shared_ptr<Signal> refresh);
  Task<> startRace(std::shared_ptr<Dialer> self, std::shared_ptr<Race> race);
  Task<> attempt(std::shared_ptr<Dialer> self, std::shared_ptr<Race> race, std::shared_ptr<const Snapshot> snap,
                 Proxy proxy, Server server);
  // Steps up to TLS; null when the attempt ended there.
  Task<std::unique_ptr<Secured>> secure(std::shared_ptr<Race> race, std::shared_ptr<const Snapshot> snap, Proxy proxy,
                                        Server server);
  // Steps up to the TCP connection.
  Task<std::unique_ptr<Secured>> connect(std::shared_ptr<Race> race, std::shared_ptr<const Snapshot> snap,
                                         Proxy proxy, Server server);
  // The race's lock, the MQTT handshake and the hand-over.
  Task<> handOver(std::shared_ptr<Race> race, Server server, std::unique_ptr<Secured> sec);

  friend void addRootCAs(Dialer& d, std::string_view pem);

  mutable std::shared_mutex mu_;  // guards Settings, Progress, keyLog_, subs_
  std::shared_ptr<class KeyLog> keyLog_;
  std::list<std::shared_ptr<Signal>> subs_;

  std::shared_ptr<TimeSource> time_;
  std::function<double()> uniform_;
  std::function<void(std::string_view)> console_;
  MeterTable meters_;
  TaskGroup group_;
};

// A dialer with an empty configuration and the defaults applied.
std::shared_ptr<Dialer> NewDialer(Seams seams = {});

// Adds the certificates of pem to d's RootCA; ends the program with "builtin
// CA certs are invalid" when pem holds none.
void addRootCAs(Dialer& d, std::string_view pem);

}  // namespace hya::dial
