// The hub's MQTT client: one connection to a broker kept alive for as long as
// its context lives, its subscriptions made again on every connection, every
// received message handed to its Handler, and a Publisher whose store of
// unacknowledged QoS 1 messages outlives the connections.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "async/queue.hpp"
#include "async/stream.hpp"
#include "encoding/json/reader.hpp"
#include "net/mqtt/mqttio/mqttio.hpp"
#include "net/mqtt/session.hpp"
#include "net/mqtt/token.hpp"

namespace hya::mqtt {

// The receiver of incoming messages.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Task<> ServeMQTT(Context ctx, mqttio::Text m) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

// A plain function as a Handler.
class HandlerFunc final : public Handler {
 public:
  using Func = std::function<Task<>(Context, mqttio::Text)>;
  explicit HandlerFunc(Func f) : f_(std::move(f)) {}
  Task<> ServeMQTT(Context ctx, mqttio::Text m) override { return f_(std::move(ctx), std::move(m)); }

 private:
  Func f_;
};

using WallTime = std::chrono::system_clock::time_point;

struct ClientStatus {
  bool Online = false;
  std::optional<WallTime> LastOnline;
  std::optional<WallTime> LastOffline;
  std::optional<WallTime> LastEstablished;  // never set; written as null
  std::int64_t QueueCount = 0;
  std::int64_t QueueBytes = 0;
  std::string LocalAddr;
  std::string RemoteAddr;
  std::string LastError;
  std::map<std::string, std::string> ById;
};

// The JSON form: "online", the three dates (RFC 3339 in local time, null when
// absent), "queueCount", "queueBytes", then the texts and "statusById" when not empty.
boost::json::object EncodeStatus(const ClientStatus& s);
// RFC 3339 with the local offset and nanoseconds, trailing zeros dropped.
std::string FormatTime(WallTime t);

class Publisher {
 public:
  // name tells its store apart (Session): "client" unless given.
  Publisher(int storeSize, int storeTTL, LogFunc log = {}, std::string name = "client");

  // QoS 1: a pending token, completed by the PUBACK or by the store's error.
  // QoS 0: none once the message is queued for the writer; a completed token
  // with "mqtt: offline" when there is no connection.
  Task<std::shared_ptr<Token>> Publish(int qos, std::string topic, mqttio::Bytes body);
  Task<std::shared_ptr<Token>> PublishText(std::string topic, mqttio::Bytes body, int qos);
  Task<std::shared_ptr<Token>> PublishJSON(int qos, std::string topic, boost::json::value v);

  ClientStatus Status();
  Session& session() { return session_; }

  // Used by the client's connection loop.
  void setOnline(bool online);
  void setAddr(const Stream& conn);
  void setConnected(const mqttio::Config& c);
  std::string clientId() const;
  std::chrono::seconds keepAlive() const;
  // Resends the stored messages, then opens the queue to the writer, which it returns.
  Task<Result<std::shared_ptr<Queue<mqttio::Text>>>> resend(mqttio::Encoder& enc);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Queue<mqttio::Text>> send_;
  Session session_;
  ClientStatus status_;
  std::string clientId_;
  std::chrono::seconds keepAlive_{0};
};

class Client {
 public:
  std::function<Task<Result<StreamPtr>>(Context)> Dial;
  std::shared_ptr<mqttio::Config> Config;  // set: CONNECT is sent on every connection
  std::shared_ptr<mqtt::Publisher> Publisher;
  HandlerPtr Handler;
  LogFunc Log;
  std::vector<std::string> SubsQoS0;
  std::vector<std::string> SubsQoS1;

  static constexpr auto Fields() {
    return std::tuple{json::F("SubsQoS0", &Client::SubsQoS0), json::F("SubsQoS1", &Client::SubsQoS1)};
  }

  // Keeps connecting until ctx ends (no error), Dial fails, CONNECT cannot be
  // written, or the broker's first answer is not CONNACK.
  Task<Error> Serve(Context ctx);
  ClientStatus Status() { return Publisher->Status(); }

 private:
  struct control {
    std::uint8_t type;
    std::uint16_t id = 0;
  };
  using ControlQueue = Queue<control>;
  Task<> writer(Context ctx, StreamPtr conn, std::shared_ptr<ControlQueue> ctl);
  Task<Error> reader(Context ctx, StreamPtr conn, std::shared_ptr<ControlQueue> ctl);
  template <class... A>
  void log(fmt::format_string<A...> f, A&&... a) {
    Log(fmt::format(f, std::forward<A>(a)...));
  }
};

inline const Error ErrNoDial = Error::New("Client.Dial is set to nil");

// Every "%c" in the filters replaced by the client id.
std::vector<std::string> expandFilters(const std::vector<std::string>& filters, const std::string& clientId);

}  // namespace hya::mqtt
