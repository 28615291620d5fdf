#include "cmd/bridge_control.hpp"

#include <boost/json/serialize.hpp>

#include "log/bounded.hpp"
#include "main/version.hpp"
#include "metric/metric.hpp"
#include "net/mqtt/http_bridge.hpp"
#include "net/mqtt/tunnel.hpp"
#include "net/pipe/pipe.hpp"
#include "uuid/uuid.hpp"

namespace hya::cmd {

namespace {

void hubLog(std::string_view line) { service::Default().LogLine(line); }

// The local and remote clients' publishers: ten unacknowledged messages, three
// resends; what their stores evict is logged in the hub's log.
constexpr int kStoreSize = 10;
constexpr int kStoreTTL = 3;
// How long the end of the bridge waits for its HTTP exchanges and dials together.
constexpr auto kCloseBound = std::chrono::milliseconds(1500);

std::shared_ptr<mqtt::Client> localClient(const BridgeControlSettings& s) {
  auto c = std::make_shared<mqtt::Client>();
  c->Config = std::make_shared<mqttio::Config>(mqttio::Config{
      .Clean = false, .QoS = 0, .KeepAlive = 0, .ClientId = std::string(kBridgeClientId), .User = "hub", .Password = s.hubPassword});
  c->Dial = [addr = s.localAddr](Context ctx) { return pipe::Dial(std::move(ctx), "bridge", addr); };
  c->Publisher = std::make_shared<mqtt::Publisher>(kStoreSize, kStoreTTL, hubLog, "local");
  c->Log = [](std::string_view) {};
  return c;
}

// The address of the heartbeat relay's requests: its connections are broker tunnels.
constexpr std::string_view kHeartbeatBase = "http://127.0.0.255:54321";
constexpr std::string_view kHeartbeatAddr = "127.0.0.255:54321";

// A connection of the heartbeat relay. To the sentinel address: a tunnel
// through the broker, created under a fresh client id and announced to the
// agent on "cmd/hya/hb"; to any other address: TCP.
Task<Result<StreamPtr>> heartbeatDial(std::shared_ptr<mqtt::Client> local, std::string localAddr, Context ctx,
                                      std::string network, std::string address) {
  if (address != kHeartbeatAddr) co_return co_await mqtt::DialTCP(std::move(ctx), std::move(network), std::move(address));
  auto id = uuid::New();
  if (!id) co_return std::unexpected(id.error());
  mqttio::Config cfg = *local->Config;
  cfg.ClientId = "bridge:" + uuid::Base64(*id);
  auto conn = co_await pipe::Dial(ctx, cfg.ClientId, localAddr);
  if (!conn) co_return conn;
  auto [announcement, err] = co_await mqtt::NewTunnel(**conn, cfg);
  if (err) {
    (void)(*conn)->Close();  // the tunnel's error is the one to report
    co_return std::unexpected(err);
  }
  std::string topic = "cmd/hya/hb";
  // The agent joins when it hears the announcement; a failed publish shows as a tunnel nobody joins.
  (void)co_await local->Publisher->Publish(1, std::move(topic), mqttio::Bytes(std::move(announcement)));
  co_return *conn;
}

}  // namespace

void BridgeControl::Start(TaskGroup& tasks, Context ctx, CancelFunc cancel, BridgeControlSettings settings) {
  auto self = std::make_shared<BridgeControl>();
  self->replay_ = std::move(settings.replay);
  self->bridge_ = settings.bridge ? settings.bridge : std::make_shared<mqtt::Bridge>();

  auto local = localClient(settings);
  if (!self->bridge_->Log) self->bridge_->Log = hubLog;
  auto remote = self->bridge_->Remote ? self->bridge_->Remote : std::make_shared<mqtt::Client>();
  remote->Log = hubLog;
  remote->Publisher = std::make_shared<mqtt::Publisher>(kStoreSize, kStoreTTL, hubLog, std::string(kRemoteAlias));

  // The dialer's console lines join the hub's log, so nothing is written after its last text.
  if (!settings.seams.console) settings.seams.console = [](std::string_view line) { service::Default().LogLine(line); };
  self->dialer_ = dial::NewDialer(std::move(settings.seams));
  if (settings.rootCAs) self->dialer_->RootCA.Pool = std::make_shared<config::CertificatePool>(*settings.rootCAs);
  self->dialer_->AddDefaultRootCAs();
  // The dialer outlives no dial of the bridge's; the control outlives the dialer's reports.
  self->dialer_->Progress = [weak = std::weak_ptr<BridgeControl>(self)](std::uint32_t retry, const std::string& id,
                                                                        const std::string& state, Error err) {
    if (auto s = weak.lock()) s->Progress(retry, id, state, err);
  };
  remote->Dial = self->dialer_->DialFunc(std::string(kRemoteAlias));

  self->localMux_ = std::make_shared<mqtt::ServeMux>();
  self->localMux_->Log = hubLog;
  self->registerControls(std::move(cancel));
  self->remoteMux_ = std::make_shared<mqtt::ServeMux>();
  self->remoteMux_->Log = hubLog;
  // The heartbeat relay: the cloud's heartbeat requests become HTTP exchanges with the agent.
  auto heartbeat = std::make_shared<mqtt::BridgeHTTP>();
  heartbeat->Publisher = remote->Publisher;
  heartbeat->BaseURL = std::string(kHeartbeatBase);
  heartbeat->Log = [](std::string_view line) { service::Default().LogLine(line); };
  heartbeat->Remote.Dial = [local, addr = settings.localAddr](Context ctx, std::string network, std::string address) {
    return heartbeatDial(local, addr, std::move(ctx), std::move(network), std::move(address));
  };
  self->remoteMux_->Handle("cmd/hyagent/+/req/hb", heartbeat);
  self->remoteMux_->Handle("cmd/hyagent/+/req/hb/+", heartbeat);
  self->heartbeat_ = heartbeat;
  local->Handler = self->localMux_;
  remote->Handler = self->remoteMux_;
  self->bridge_->Local = local;
  self->bridge_->Remote = remote;

  auto serve = [](std::shared_ptr<BridgeControl> self, Context ctx) -> Task<> {
    if (Error e = co_await self->bridge_->Serve(ctx)) service::Log("bridge: {}", e);
    // The heartbeat exchanges and what is left of a dial end with the bridge, within the hub's end.
    const auto deadline = Clock::now() + kCloseBound;
    (void)co_await self->heartbeat_->Close(kCloseBound);
    (void)co_await self->dialer_->Close(std::max(Clock::duration::zero(), deadline - Clock::now()));
  };
  (void)tasks.Spawn("bridge", serve(self, std::move(ctx)));  // refused only once the hub is ending
}

void BridgeControl::registerControls(CancelFunc cancel) {
  std::weak_ptr<BridgeControl> weak = shared_from_this();
  using mqtt::ServeMux;
  localMux_->HandleFunc("get/hub/bridge/remote", [weak](Context, mqttio::Text) -> Task<> {
    auto self = weak.lock();
    if (!self) co_return;
    std::string body = boost::json::serialize(self->RemoteStatus());
    co_await self->answer("mt/hub/bridge/remote", std::move(body));
  });
  localMux_->HandleFunc("get/hub/version", [weak](Context, mqttio::Text) -> Task<> {
    auto self = weak.lock();
    if (!self) co_return;
    std::string body = boost::json::serialize(boost::json::value(boost::json::string(main::kVersion)));
    co_await self->answer("mt/hub/version", std::move(body));
  });
  localMux_->HandleFunc("get/hub/metrics", [weak](Context, mqttio::Text) -> Task<> {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->answer("mt/hub/metrics", metric::Default().Write());
  });
  localMux_->HandleFunc("set/hub/bridge/config/json", [weak](Context, mqttio::Text m) -> Task<> {
    auto self = weak.lock();
    if (!self) co_return;
    if (Error e = self->dialer_->SetConfig(m.Body.View())) service::Log("set/hub/bridge/config/json: {}", log::Bounded(e.Text()));  // it may quote the text
  });
  localMux_->HandleFunc("set/hub/shutdown", [cancel](Context, mqttio::Text) -> Task<> {
    (void)service::Exiting();  // a runner that no longer listens does not stop the shutdown
    cancel();
    co_return;
  });
}

Task<> BridgeControl::answer(std::string topic, std::string body) {
  // A QoS 0 answer that finds the local client offline is lost, as any QoS 0 message.
  (void)co_await bridge_->Local->Publisher->Publish(0, std::move(topic), mqttio::Bytes(std::move(body)));
}

void BridgeControl::Progress(std::uint32_t, const std::string& id, const std::string& state, const Error& err) {
  if (state == "config") {
    // No servers for the alias yet: the agent hears its credentials again, so it keeps using the hub.
    (void)service::Send(replay_);
    return;
  }
  const std::string message = err ? err.Text() : std::string();
  service::Log("net dial progress: {}: {}: {}: {}", kRemoteAlias, id, state, message);
  if (state == "connected") return;
  std::lock_guard lock(mu_);
  if (err) lastError_ = message;
  byId_[id] = state;
}

boost::json::object BridgeControl::RemoteStatus() {
  mqtt::ClientStatus status = bridge_->Remote->Status();
  std::lock_guard lock(mu_);
  if (!status.Online) {
    status.LastError = lastError_;
    status.ById = byId_;
  }
  return mqtt::EncodeStatus(status);
}

}  // namespace hya::cmd
