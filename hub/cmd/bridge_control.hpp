// The hub's wiring of its bridge: the local client on the in-process broker,
// the remote client on the racing dialer, and the control topics through which
// local clients ask for the remote state, the version and the metrics, push the
// dialer configuration and stop the hub.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/json/object.hpp>

#include "async/context.hpp"
#include "async/task_group.hpp"
#include "encoding/config/certificate.hpp"
#include "net/dial/dial.hpp"
#include "net/mqtt/bridge.hpp"
#include "net/mqtt/http_bridge.hpp"
#include "service/service.hpp"

namespace hya::cmd {

// The dialer alias of the cloud broker.
inline constexpr std::string_view kRemoteAlias = "iot";
// The client id of the bridge's local client (user "hub").
inline constexpr std::string_view kBridgeClientId = "bridge";

struct BridgeControlSettings {
  std::shared_ptr<mqtt::Bridge> bridge;                // the configured bridge; none: an empty one
  std::string localAddr;                               // the broker's in-process address
  std::string hubPassword;                             // of the broker user "hub"
  std::shared_ptr<config::CertificatePool> rootCAs;    // the set-up's roots, or none
  service::Record replay;                                // the agent's auth record, sent again on "config"
  dial::Seams seams;                                   // the dialer's clock, randomness and console
};

class BridgeControl : public std::enable_shared_from_this<BridgeControl> {
 public:
  // Builds the clients, the dialer and the control topics, and starts the
  // bridge on a task of tasks, under ctx; cancel is the hub's shutdown.
  // The task holds the control until the bridge has ended.
  static void Start(TaskGroup& tasks, Context ctx, CancelFunc cancel, BridgeControlSettings settings);

  // The dialer's progress sink.
  void Progress(std::uint32_t retry, const std::string& id, const std::string& state, const Error& err);
  // The remote client's status as JSON, with the dial failures while it is offline.
  boost::json::object RemoteStatus();

 private:
  void registerControls(CancelFunc cancel);
  Task<> answer(std::string topic, std::string body);

  std::shared_ptr<mqtt::Bridge> bridge_;
  std::shared_ptr<dial::Dialer> dialer_;
  std::shared_ptr<mqtt::ServeMux> localMux_, remoteMux_;
  std::shared_ptr<mqtt::BridgeHTTP> heartbeat_;
  service::Record replay_;

  std::mutex mu_;
  std::string lastError_;
  std::map<std::string, std::string> byId_;
};

}  // namespace hya::cmd
