#include "net/mqtt/server.hpp"

#include <utility>

#include <boost/container/small_vector.hpp>

#include "async/buffered_stream.hpp"
#include "async/fatal.hpp"
#include "encoding/config/config.hpp"
#include "log/bounded.hpp"
#include "net/mqtt/token.hpp"
#include "net/mqtt/tunnel.hpp"
#include "net/pipe/pipe.hpp"

namespace hya::mqtt {

namespace {

metric::Rate errorRate(std::string_view name, std::string_view user) {
  return metric::NewError(name, "", {"user", user}).second;
}

using namespace std::chrono_literals;

// How long an ending connection waits for its client's own tasks.
constexpr auto kClientTasksBound = 2s;

// Errors that only mean the peer went away or the stream was closed.
bool quietEnd(const Error& e) { return e.Is(ErrClosed) || e.Is(ErrEof); }

std::shared_ptr<Policy> openPolicy() {
  auto p = std::make_shared<Policy>();
  p->Receive = {"#"};
  p->Publish = {"#"};
  return p;
}

}  // namespace

const meters& metersFor(const std::string& user) {
  static std::mutex mu;
  static auto* catalogue = new std::map<std::string, std::unique_ptr<meters>, std::less<>>();
  std::lock_guard lock(mu);
  auto& slot = (*catalogue)[user];
  if (!slot) {
    metric::Tags tag = {"user", user};
    slot = std::make_unique<meters>(meters{
        metric::NewRate("mqtt.connected", tag), metric::NewRate("mqtt.ping", tag), metric::NewRate("mqtt.drop", tag),
        metric::NewByteRate("mqtt.encode", tag), metric::NewByteRate("mqtt.decode", tag),
        &metric::NewValue("mqtt.publish", tag), &metric::NewValue("mqtt.receive", tag),
        errorRate("mqtt.deadLetter", user), errorRate("mqtt.rejected", user), errorRate("mqtt.decode", user),
        errorRate("mqtt.oversized", user), errorRate("mqtt.idletimeout", user), errorRate("mqtt.puback", user)});
  }
  return *slot;
}

Error Server::addListener(const ListenerPtr& l) {
  std::unique_lock lock(mu_);
  config::Normalize(*this);
  if (!live_) {
    live_ = true;
    std::tie(done_, closeDone_) = WithCancel(Context());
    if (!SetPolicy) SetPolicy = [](mqttio::Config&, Stream&) -> Result<std::shared_ptr<Policy>> { return openPolicy(); };
    if (!Log) Log = [](std::string_view) {};
  }
  if (closed_) return ErrShutdown;
  listeners_.insert(l);
  return {};
}

Task<Error> Server::Serve(ListenerPtr listener) {
  if (Error e = addListener(listener)) {
    // A server closed before serving began ends serving at once, as a close during it does.
    (void)listener->Close();  // the server no longer holds it: closed here, harmlessly twice
    co_return e.Is(ErrShutdown) ? Error{} : e;
  }
  for (;;) {
    auto conn = co_await listener->Accept();
    if (!conn) {
      if (conn.error().Is(ErrClosed)) co_return Error{};
      co_return conn.error();
    }
    StreamPtr accepted = *conn;
    // Refused once the server is closed: the connection is closed unserved.
    if (!tasks_.Spawn("mqtt connection", serve(accepted))) (void)accepted->Close();
  }
}

Error Server::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  // Closing is the point here; a listener or stream that was already closed says so, harmlessly.
  for (const auto& l : listeners_) (void)l->Close();
  listeners_.clear();
  for (const auto& [id, c] : clients_) (void)c->conn->Close();
  clients_.clear();
  routes_.clear();
  for (const auto& [token, t] : tunnels_) (void)t->Close();
  tunnels_.clear();
  if (closeDone_) closeDone_();
  tasks_.Cancel();
  return {};
}

Task<bool> Server::Wait(Clock::duration bound) { return tasks_.Wait(bound); }

void Server::SetSession(const std::string& name, std::shared_ptr<Session> s) {
  if (s->Store().empty()) return;
  if (s->StoreSize() <= 0) {
    Abort("StoreSize not set");
  }
  std::unique_lock lock(mu_);
  sessions_[name] = std::move(s);
}

void Server::SetSessionByPolicy(const std::string& name, const Policy& p) {
  if (p.Store.empty()) return;
  SetSession(name, std::make_shared<Session>(Log, p.Store, p.StoreSize, p.StoreTTL, name));
}

std::shared_ptr<Session> Server::session(const std::string& name) {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(name);
  return it == sessions_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<svClient>> Server::addClient(StreamPtr conn, StreamPtr writer, mqttio::Config& settings) {
  std::unique_lock lock(mu_);
  if (closed_) return std::unexpected(ErrShutdown);  // a handshake that ends after Close
  auto policy = SetPolicy(settings, *conn);
  if (!policy) return std::unexpected(policy.error());
  auto& p = **policy;
  config::Normalize(p);
  if (settings.ClientId.empty()) return std::unexpected(ErrClientId);
  if (p.ChanSize < p.StoreSize) p.ChanSize = p.StoreSize;
  auto c = std::make_shared<svClient>();
  c->ClientId = settings.ClientId;
  c->conn = conn;
  c->policy = *policy;
  c->idleTimeout = p.IdleTimeout.Std();
  c->stats = &metersFor(settings.User);
  c->publish = compileRules(p.Publish);
  c->sendCh = std::make_shared<Queue<mqttio::Text>>(p.ChanSize);
  c->acksCh = std::make_shared<Queue<std::uint16_t>>(p.ChanSize);
  c->out = Outbox::Make(std::move(writer), c->sendCh, c->acksCh, tasks_.Ctx(), {c->ClientId, c->stats, c->idleTimeout}, Log);
  if (auto it = sessions_.find(c->ClientId); it != sessions_.end()) c->session = it->second;
  // The older connection's task ends on its own once its stream is closed; it gets nothing more.
  if (auto it = clients_.find(c->ClientId); it != clients_.end()) {
    (void)it->second->conn->Close();
    removeRoute(it->second);
  }
  clients_[c->ClientId] = c;
  addRoute(c, p.Receive);
  if (c->session && settings.Clean) c->session->clear();
  if (c->session) c->stored = c->session->ids();  // routing waits for the lock held here
  return c;
}

void Server::removeClient(const std::shared_ptr<svClient>& c) {
  std::unique_lock lock(mu_);
  // A newer connection that took over the id keeps its entry.
  auto it = clients_.find(c->ClientId);
  if (it == clients_.end() || it->second != c) return;
  clients_.erase(it);
  removeRoute(c);
}

void Server::addRoute(const std::shared_ptr<svClient>& c, const std::vector<std::string>& filters) {
  auto [it, made] = routes_.try_emplace(filters);
  receivers& r = it->second;
  if (made) {
    r.filters = filters;
    r.rules = compileRules(filters);
  }
  r.clients[c->ClientId] = c;
  c->routes = &r;
}

void Server::removeRoute(const std::shared_ptr<svClient>& c) {
  receivers* r = std::exchange(c->routes, nullptr);
  if (!r) return;
  if (auto it = r->clients.find(c->ClientId); it != r->clients.end() && it->second == c) r->clients.erase(it);
  if (r->clients.empty()) routes_.erase(r->filters);
}

Task<> Server::serve(StreamPtr conn) {
  const handshake h = co_await serveClient(conn);
  if (h.packets) {
    svClient& c = *h.client;
    BufferedReader& packets = *h.packets;
    const auto idle = c.idleTimeout;
    for (bool reading = true; reading;) {
      // Every packet and every write restarts the idle period (the handshake left no deadline).
      if (idle.count()) packets.SetDeadline(Clock::now() + idle);
      auto ready = co_await packets.WaitReadable();
      if (!ready) {
        readEnded(c, ready.error());
        break;
      }
      handled next = handleBuffered(c, packets, nullptr);
      if (next.next == handled::kSplit) next = co_await readSplit(c, packets);
      if (next.next == handled::kAnswer) {
        const bool queued = co_await c.out->WaitAnswer(next.answer);
        reading = queued;
      }
      if (next.next == handled::kEnd) reading = false;
    }
  }
  auto tasks = ended(*conn, h);
  if (!tasks) co_return;
  const bool all = co_await tasks->Wait(kClientTasksBound);
  if (!all) log("{}: tasks still running: {}", log::Bounded(h.client->ClientId), tasks->Describe());
}

std::shared_ptr<TaskGroup> Server::ended(Stream& conn, const handshake& h) {
  Error err = h.packets ? h.client->out->Failed() : h.err;
  if (h.client) {
    log("{} disconnected", log::Bounded(h.client->ClientId));
    h.client->out->End();
  }
  (void)conn.Close();  // ends the reading; a stream the peer closed first is closed all the same
  if (err) log("{}: {}", conn.RemoteAddr().text, err.Text());
  if (!h.client) return nullptr;
  removeClient(h.client);
  return h.client->out->EndTasks();
}

Task<Result<Server::admission>> Server::admit(StreamPtr conn, StreamPtr writer, mqttio::Decoder& dec, const meters& con) {
  conn->SetReadDeadline(Clock::now() + ConnectTimeout.Std());
  dec.Limit(kConnectLimit);
  auto first = co_await dec.Decode();
  if (!first) {
    if (!quietEnd(first.error())) con.errDecode.Add();
    co_return std::unexpected(first.error());
  }
  if (first->Type != mqttio::CONNECT) co_return std::unexpected(Error::New(fmt::format("expected connect (got {})", first->Type)));
  conn->SetReadDeadline({});

  const mqttio::Config& presented = first->Config;
  mqttio::Config settings = presented;
  auto added = addClient(conn, std::move(writer), settings);
  if (!added) {
    static const metric::Rate denied = metric::NewError("net.mqtt.accessdenied", "").second;
    denied.Add();
    co_return std::unexpected(Error::New(fmt::format("{}: {}", added.error().Text(), log::Bounded(presented.User))));
  }
  co_return admission{*added, presented.Clean, presented.Topic, presented.Will};
}

Task<Server::handshake> Server::serveClient(StreamPtr conn) {
  const meters* con = &metersFor("CON");
  auto reader = std::make_shared<metric::Reader>(conn, con->decode);
  // Packets are read in small pieces; the buffer turns them into few system calls.
  auto buffered = std::make_shared<BufferedReader>(reader);
  auto counted = std::make_shared<metric::Writer>(buffered, con->encode);
  mqttio::Encoder enc(*counted);
  mqttio::Decoder dec(*counted);

  auto admitted = co_await admit(conn, counted, dec, *con);
  if (!admitted) co_return handshake{nullptr, admitted.error()};
  auto c = admitted->client;
  log("{} connected", log::Bounded(c->ClientId));

  if (admitted->willTopic == kTunnelCreate) {
    log("{} createTunnel", log::Bounded(c->ClientId));
    Error e = co_await createTunnel(counted, enc, std::move(admitted->will));
    co_return handshake{c, e};
  }
  if (admitted->willTopic == kTunnelConnect) {
    log("{} connectTunnel", log::Bounded(c->ClientId));
    Error e = co_await connectTunnel(counted, enc, std::move(admitted->will));
    co_return handshake{c, e};
  }

  if (Error e = co_await enc.Connack(admitted->clean ? 0 : 1, 0)) co_return handshake{c, e};

  c->stats->connected.Add();
  reader->BR = c->stats->decode;
  counted->BR = c->stats->encode;

  // The connection's task holds the client's writer until the stored messages
  // are resent and what was routed meanwhile is written.
  log("resend");
  Error err;
  if (c->session) err = co_await c->session->resend(c->out->Encoder(), c->ClientId, std::move(c->stored));
  log("resend done");
  if (!err) err = co_await c->out->WriteAll();
  if (err) co_return handshake{c, err};
  co_return handshake{c, {}, buffered};
}

Server::handled Server::handleBuffered(svClient& c, BufferedReader& packets, mqttio::ControlPacket* first) {
  if (!first) {
    auto filled = packets.TryFill();
    if (!filled) {
      readEnded(c, filled.error());
      return {handled::kEnd};
    }
    // Nothing there after all (a stream that answers a wait at once), or not a
    // whole packet: the decoder reads it, waiting for the rest.
    if (!*filled || !mqttio::FramePacket(packets.Buffered())) return {handled::kSplit};
  }
  Outbox::Batch batch;  // nothing here waits
  if (first) {
    if (handled h = handlePacket(c, *first); h.next != handled::kRead) return h;
  }
  // Every whole packet that is buffered, straight from the buffer; a packet
  // that is not all there is left for the next read.
  while (auto framed = mqttio::FramePacket(packets.Buffered())) {
    auto next = mqttio::DecodePacket(framed->first, framed->remaining);
    packets.Consume(framed->size);
    if (!next) {
      readEnded(c, next.error());
      return {handled::kEnd};
    }
    if (handled h = handlePacket(c, *next); h.next != handled::kRead) return h;
  }
  return {};
}

Task<Server::handled> Server::readSplit(svClient& c, BufferedReader& packets) {
  mqttio::Decoder dec(packets);
  auto p = co_await dec.Decode();
  if (!p) {
    readEnded(c, p.error());
    co_return handled{handled::kEnd};
  }
  co_return handleBuffered(c, packets, &*p);
}

Server::handled Server::handlePacket(svClient& c, mqttio::ControlPacket& packet) {
  switch (packet.Type) {
    case mqttio::PUBLISH: (void)publish(c, std::move(packet.Text)); return {};  // a refusal is logged and counted
    case mqttio::PUBACK:
      if (c.session && c.session->ack(packet.Text.Id)) {
        log("{} > puback[{:04x}]", log::Bounded(c.ClientId), packet.Text.Id);
      } else {
        c.stats->errPuback.Add();
        log("{} > puback[{:04x}] untracked", log::Bounded(c.ClientId), packet.Text.Id);
      }
      return {};
    case mqttio::SUBSCRIBE: log("{} > sub", log::Bounded(c.ClientId)); break;
    case mqttio::UNSUBSCRIBE: log("{} > unsub", log::Bounded(c.ClientId)); break;
    case mqttio::PINGREQ:
      c.stats->ping.Add();
      log("{} > ping", log::Bounded(c.ClientId));
      break;
    case mqttio::DISCONNECT: log("{} > disconnect", log::Bounded(c.ClientId)); return {handled::kEnd};
    default: return {};
  }
  Outbox::Answer answer{packet.Type, packet.Text.Id, packet.Subs.size()};
  if (c.out->TryAnswer(answer)) return {};
  return {handled::kAnswer, answer};
}

void Server::readEnded(const svClient& c, const Error& e) {
  if (e.Is(ErrTimeout)) {
    c.stats->errIdleTimeout.Add();
  } else if (e == mqttio::ErrOversized) {
    log("{} > (oversized)", log::Bounded(c.ClientId));
    c.stats->errOverSized.Add();
  } else if (!quietEnd(e)) {
    log("{} > (error: {})", log::Bounded(c.ClientId), e);
    c.stats->errDecode.Add();
  }
}

bool Server::publish(svClient& c, mqttio::Text m) {
  const Levels levels = SplitTopic(m.Topic);
  c.stats->publish->Record(static_cast<double>(m.Topic.size() + m.Body.size()));
  if (!checkList(levels, c.publish)) {
    log("{} > qos{} {} (rejected by policy)", log::Bounded(c.ClientId), m.QoS, log::Bounded(m.Topic));
    c.stats->errRejected.Add();
    return false;
  }
  bool delivered = false;
  std::shared_lock lock(mu_);
  if (m.QoS == 0) {
    log("{} > qos0 {}", log::Bounded(c.ClientId), log::Bounded(m.Topic));
    for (const auto& [filters, to] : routes_) {
      if (!checkList(levels, to.rules)) continue;
      for (const auto& [id, r] : to.clients)
        if (!r->out->Offer(m)) r->stats->drop.Add();
      delivered = true;
    }
  } else {
    log("{} > qos1[{:04x}] {}", log::Bounded(c.ClientId), m.Id, log::Bounded(m.Topic));
    // The publisher's acknowledgement waits for every receiver the message is handed to.
    boost::container::small_vector<const receivers*, 8> matched;
    std::size_t count = 0;
    for (const auto& [filters, to] : routes_) {
      if (!checkList(levels, to.rules)) continue;
      matched.push_back(&to);
      count += to.clients.size();
    }
    delivered = count > 0;
    if (!delivered) (void)c.out->Acks()->Put(m.Id);  // nobody to wait for; false: the publisher has gone
    auto token = delivered ? std::make_shared<ackToken>(static_cast<int>(count), m.Id, c.out->Acks()) : nullptr;
    for (const receivers* to : matched) {
      for (const auto& [id, r] : to->clients) {
        mqttio::Text copy = m;
        copy.QoS = 0;
        if (!matchAndSave(r->session.get(), levels, copy, token)) token->complete({});
        // Routing never waits for a slow receiver; a copy that meets a full queue
        // waits in the receiver's bounded backlog, which ends with the receiver.
        if (!r->out->Put(std::move(copy))) r->stats->drop.Add();
      }
    }
  }
  if (!delivered) c.stats->errDeadLetter.Add();
  return true;
}

}  // namespace hya::mqtt
