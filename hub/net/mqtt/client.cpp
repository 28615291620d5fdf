#include "net/mqtt/client.hpp"

#include <ctime>

#include "encoding/json/json.hpp"
#include "log/bounded.hpp"
#include "net/mqtt/server.hpp"

namespace hya::mqtt {

namespace {

using namespace std::chrono_literals;

constexpr auto kReconnectPause = 5s;
constexpr auto kDisconnectWait = 1s;
// How long the end of a connection waits for its writer (which ends once the
// connection and its control queue are closed).
constexpr auto kWriterBound = 2s;

}  // namespace

std::string FormatTime(WallTime t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm local{};
  localtime_r(&secs, &local);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = head;
  if (frac) {
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.' + digits;
  }
  long off = local.tm_gmtoff;
  if (off == 0) return out + 'Z';
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
}

boost::json::object EncodeStatus(const ClientStatus& s) {
  auto time = [](const std::optional<WallTime>& t) -> boost::json::value {
    if (!t) return nullptr;
    return boost::json::string(FormatTime(*t));
  };
  boost::json::object o;
  o["online"] = s.Online;
  o["lastOnlineDate"] = time(s.LastOnline);
  o["lastOfflineDate"] = time(s.LastOffline);
  o["lastEstablishedDate"] = time(s.LastEstablished);
  o["queueCount"] = s.QueueCount;
  o["queueBytes"] = s.QueueBytes;
  if (!s.LocalAddr.empty()) o["localAddr"] = s.LocalAddr;
  if (!s.RemoteAddr.empty()) o["remoteAddr"] = s.RemoteAddr;
  if (!s.LastError.empty()) o["lastError"] = s.LastError;
  if (!s.ById.empty()) {
    boost::json::object by;
    for (const auto& [k, v] : s.ById) by[k] = v;
    o["statusById"] = std::move(by);
  }
  return o;
}

std::vector<std::string> expandFilters(const std::vector<std::string>& filters, const std::string& clientId) {
  std::vector<std::string> out;
  out.reserve(filters.size());
  for (std::string f : filters) {
    for (auto at = f.find("%c"); at != std::string::npos; at = f.find("%c", at + clientId.size()))
      f.replace(at, 2, clientId);
    out.push_back(std::move(f));
  }
  return out;
}

// ---- Publisher

Publisher::Publisher(int storeSize, int storeTTL, LogFunc log, std::string name)
    : session_(std::move(log), {}, storeSize, storeTTL, std::move(name)) {}

Task<std::shared_ptr<Token>> Publisher::Publish(int qos, std::string topic, mqttio::Bytes body) {
  mqttio::Text m{std::move(topic), std::move(body), 0, 0};
  std::shared_ptr<Token> token;
  std::shared_ptr<Queue<mqttio::Text>> send;
  {
    // Saving and choosing the queue happen together, so a stored message goes
    // either to this connection's queue or to the next connection's resend.
    std::lock_guard lock(mu_);
    if (qos == 1) {
      token = std::make_shared<Token>();
      session_.save(m, token);
    }
    send = send_;
  }
  if (!send) co_return qos == 1 ? token : Token::Completed(ErrOffline);
  bool queued = co_await send->Send(std::move(m));
  if (!queued && qos != 1) co_return Token::Completed(ErrOffline);  // the connection ended meanwhile
  co_return token;
}

Task<std::shared_ptr<Token>> Publisher::PublishText(std::string topic, mqttio::Bytes body, int qos) {
  return Publish(qos, std::move(topic), std::move(body));
}

Task<std::shared_ptr<Token>> Publisher::PublishJSON(int qos, std::string topic, boost::json::value v) {
  return Publish(qos, std::move(topic), mqttio::Bytes(json::Write(v)));
}

ClientStatus Publisher::Status() {
  const auto now = std::chrono::system_clock::now();
  const auto [count, bytes] = session_.usage();
  std::lock_guard lock(mu_);
  (status_.Online ? status_.LastOnline : status_.LastOffline) = now;
  status_.QueueCount = static_cast<std::int64_t>(count);
  status_.QueueBytes = static_cast<std::int64_t>(bytes);
  return status_;
}

void Publisher::setOnline(bool online) {
  std::shared_ptr<Queue<mqttio::Text>> dropped;
  {
    std::lock_guard lock(mu_);
    status_.Online = online;
    if (!online) dropped = std::move(send_);
  }
  if (dropped) dropped->Close();  // publishers waiting for room let go
}

void Publisher::setAddr(const Stream& conn) {
  std::lock_guard lock(mu_);
  status_.LocalAddr = conn.LocalAddr().text;
  status_.RemoteAddr = conn.RemoteAddr().text;
}

void Publisher::setConnected(const mqttio::Config& c) {
  std::lock_guard lock(mu_);
  keepAlive_ = std::chrono::seconds(c.KeepAlive);
  clientId_ = c.ClientId;
}

std::string Publisher::clientId() const {
  std::lock_guard lock(mu_);
  return clientId_;
}

std::chrono::seconds Publisher::keepAlive() const {
  std::lock_guard lock(mu_);
  return keepAlive_;
}

Task<Result<std::shared_ptr<Queue<mqttio::Text>>>> Publisher::resend(mqttio::Encoder& enc) {
  std::vector<std::uint16_t> stored;
  std::shared_ptr<Queue<mqttio::Text>> send;
  {
    // The messages stored so far are resent; later ones go through the new queue,
    // which the writer reads only once the resend is done.
    std::lock_guard lock(mu_);
    stored = session_.ids();
    send_ = send = std::make_shared<Queue<mqttio::Text>>(static_cast<std::size_t>(std::max(0, session_.StoreSize())));
  }
  if (Error e = co_await session_.resend(enc, "", std::move(stored))) co_return std::unexpected(e);
  co_return send;
}

// ---- Client

Task<Error> Client::Serve(Context ctx) {
  if (!Dial) co_return ErrNoDial;
  if (!Handler) Handler = std::make_shared<HandlerFunc>([](Context, mqttio::Text) -> Task<> { co_return; });
  if (!Log) Log = [](std::string_view) {};
  if (!Publisher) Publisher = std::make_shared<mqtt::Publisher>(0, 3);
  for (;;) {
    if (ctx.IsDone()) co_return Error{};
    auto dialed = co_await Dial(ctx);
    if (!dialed) co_return dialed.error();
    StreamPtr conn = *dialed;
    if (auto* connected = dynamic_cast<mqttio::Conn*>(conn.get())) Publisher->setConnected(connected->Config());
    Publisher->setAddr(*conn);
    Error err;
    if (Config) {
      mqttio::Encoder enc(*conn);
      if (Error e = co_await enc.Connect(*Config)) {
        (void)conn->Close();  // the write error is the one that counts
        co_return e;
      }
      mqttio::Decoder dec(*conn);
      auto first = co_await dec.Decode();
      if (first && first->Type != mqttio::CONNACK) {
        (void)conn->Close();
        co_return ErrUnexpectedPacket;
      }
      // A connection that broke before its CONNACK never goes online: offline path at once.
      if (!first) err = first.error();
    }
    if (!err) {
      auto ctl = std::make_shared<ControlQueue>(0);
      Publisher->setOnline(true);
      TaskGroup writers(ctx);
      if (writers.Spawn("mqtt client writer", writer(writers.Ctx(), conn, ctl))) err = co_await reader(ctx, conn, ctl);
      ctl->Close();  // a writer still waiting for work lets go
      (void)conn->Close();
      if (!co_await writers.Wait(kWriterBound)) log("client: writer still running: {}", writers.Describe());
      Publisher->setOnline(false);
    } else {
      (void)conn->Close();
    }
    auto r = co_await Select(After(kReconnectPause), Done(ctx));
    if (r.index() == 0 && !ctx.IsDone() && err) log("client: {}", err);
  }
}

Task<> Client::writer(Context ctx, StreamPtr conn, std::shared_ptr<ControlQueue> ctl) {
  mqttio::Encoder enc(*conn);
  std::shared_ptr<Queue<mqttio::Text>> send;
  // Whatever ends the writer ends the connection, so that the reader and any
  // publisher waiting on the queue are released and the client goes offline.
  struct Release {
    StreamPtr conn;
    std::shared_ptr<ControlQueue> ctl;
    std::shared_ptr<Queue<mqttio::Text>>* send;
    ~Release() {
      (void)conn->Close();  // whichever side closes first, the connection ends
      ctl->Close();
      if (*send) (*send)->Close();
    }
  } release{conn, ctl, &send};

  const std::string id = Publisher->clientId();
  // A SUBSCRIBE that cannot be written means a broken connection: the writer ends, and with it the connection.
  if (!SubsQoS0.empty()) {
    if (Error e = co_await enc.Subscribe(1, 0, expandFilters(SubsQoS0, id))) co_return;
  }
  if (!SubsQoS1.empty()) {
    if (Error e = co_await enc.Subscribe(2, 1, expandFilters(SubsQoS1, id))) co_return;
  }
  auto opened = co_await Publisher->resend(enc);
  if (!opened) {
    log("error {}", opened.error());
    co_return;
  }
  send = *opened;

  const auto period = Publisher->keepAlive();
  auto nextPing = period >= 1s ? Clock::now() + period : Clock::time_point::max();
  for (;;) {
    auto r = co_await Select(Done(ctx), At(nextPing), Recv(*send), Recv(*ctl));
    Error e;
    if (r.index() == 0) {
      conn->SetWriteDeadline(Clock::now() + kDisconnectWait);  // a peer that no longer reads is not waited for
      (void)co_await enc.Disconnect();  // the connection ends either way
      co_return;
    } else if (r.index() == 1) {
      nextPing += period;
      e = co_await enc.Ping();
    } else if (r.index() == 2) {
      auto& m = std::get<2>(r);
      if (!m) co_return;  // the client went offline
      log("> qos{} {}", m->QoS, log::Bounded(m->Topic));
      e = co_await enc.Publish(m->QoS != 0 ? 0x02 : 0, std::move(*m));
    } else {
      auto& c = std::get<3>(r);
      if (!c) co_return;
      if (c->type == mqttio::DISCONNECT) {
        (void)co_await enc.Disconnect();  // the connection ends either way
        co_return;
      }
      if (c->type == mqttio::PUBACK) e = co_await enc.Puback(c->id);
    }
    if (e) co_return;
  }
}

Task<Error> Client::reader(Context ctx, StreamPtr conn, std::shared_ptr<ControlQueue> ctl) {
  mqttio::Decoder dec(*conn);
  Error err;
  for (;;) {
    auto p = co_await dec.Decode();
    if (!p) {
      err = p.error();
      break;
    }
    if (p->Type == mqttio::PUBLISH) {
      log("< qos{} {}", p->Text.QoS, log::Bounded(p->Text.Topic));
      const std::uint8_t qos = p->Text.QoS;
      const std::uint16_t id = p->Text.Id;
      co_await Handler->ServeMQTT(ctx, std::move(p->Text));
      if (qos == 1) co_await ctl->Send(control{mqttio::PUBACK, id});  // fails once the writer has gone
    } else if (p->Type == mqttio::PUBACK) {
      log("< puback [{:04x}]", p->Text.Id);
      Publisher->session().ack(p->Text.Id);
    } else if (p->Type == mqttio::PINGRESP) {
      log("< pingresp");
    }
  }
  // The writer says goodbye on a connection that still works; one that is stuck writing is not waited for long.
  co_await Select(Put(*ctl, control{mqttio::DISCONNECT}), After(kDisconnectWait));
  (void)conn->Close();  // the read error is the one that counts
  co_return err;
}

}  // namespace hya::mqtt
