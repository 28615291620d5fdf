#include "net/mqtt/tunnel.hpp"

#include "encoding/json/json.hpp"
#include "net/mqtt/server.hpp"
#include "uuid/uuid.hpp"

namespace hya::mqtt {

namespace {

// The end of one direction of a tunnel: a stream that was closed (the other end
// finished first) is a normal end; any other failure is the connection's error,
// which serve logs. The other direction ends at its next write or read.
Error relayed(const Error& copied) {
  if (!copied || copied.Is(ErrClosed) || copied.Is(ErrEof)) return {};
  return copied.Wrap("tunnel");
}

}  // namespace

Task<std::pair<std::string, Error>> NewTunnel(Stream& conn, mqttio::Config cfg) {
  auto id = uuid::New();
  if (!id) co_return std::pair{std::string(), id.error()};
  std::string will = R"({"Token":)";
  json::AppendString(will, uuid::Base64(*id));
  will += '}';
  cfg.Topic = kTunnelCreate;
  cfg.Will = will;
  Error e = co_await mqttio::Connect(conn, std::move(cfg));
  co_return std::pair{std::move(will), e};
}

Error Server::tunnel::Close() {
  Connector->Close();
  return Creator->Close();
}

std::shared_ptr<Queue<StreamPtr>> Server::newTunnel(StreamPtr creator, const std::string& token) {
  std::unique_lock lock(mu_);
  auto t = std::make_shared<tunnel>(tunnel{std::move(creator), std::make_shared<Queue<StreamPtr>>(0)});
  tunnels_[token] = t;  // an earlier creator with this token waits until the broker closes
  return t->Connector;
}

Result<std::shared_ptr<Server::tunnel>> Server::getTunnel(const std::string& token) {
  std::unique_lock lock(mu_);
  auto it = tunnels_.find(token);
  if (it == tunnels_.end()) return std::unexpected(ErrTunnelNotFound);
  auto t = std::move(it->second);
  tunnels_.erase(it);
  return t;
}

Task<Error> Server::createTunnel(StreamPtr conn, mqttio::Encoder& enc, std::string will) {
  Tunnel t;
  if (Error e = json::Unmarshal(will, t)) co_return e;
  auto connector = newTunnel(conn, t.Token);
  if (Error e = co_await enc.Connack(0, 0)) co_return e;
  auto r = co_await Select(Recv(*connector), Done(done_));
  if (r.index() != 0 || !std::get<0>(r)) co_return ErrShutdown;
  StreamPtr peer = std::move(*std::get<0>(r));
  co_return relayed(co_await Copy(*peer, *conn));
}

Task<Error> Server::connectTunnel(StreamPtr conn, mqttio::Encoder& enc, std::string will) {
  Tunnel t;
  if (Error e = json::Unmarshal(will, t)) co_return e;
  auto pending = getTunnel(t.Token);
  if (!pending) co_return pending.error();
  auto joined = *pending;
  if (Error e = co_await enc.Connack(0, 0)) co_return e;
  auto r = co_await Select(Put(*joined->Connector, conn), Done(done_));
  if (r.index() != 0 || !std::get<0>(r)) co_return ErrShutdown;
  co_return relayed(co_await Copy(*joined->Creator, *conn));
}

}  // namespace hya::mqtt
