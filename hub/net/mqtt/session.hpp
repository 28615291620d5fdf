// The store of QoS 1 messages kept for one policy's client until it
// acknowledges them, resent at each reconnection within a budget.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metric/metric.hpp"
#include "net/mqtt/mqttio/mqttio.hpp"
#include "net/mqtt/policy.hpp"
#include "net/mqtt/token.hpp"

namespace hya::mqtt {

inline const Error ErrStoreFull = Error::New("mqtt: session store full");
inline const Error ErrStoreOverwritten = Error::New("mqtt: session store overwritten");
inline const Error ErrStoreMaxRetries = Error::New("mqtt: session store max retries");

// A log sink: one finished line.
using LogFunc = std::function<void(std::string_view line)>;

struct svText {
  mqttio::Text Text;
  std::shared_ptr<Acknowledgement> Token;
  int TTL = 0;
};

class Session {
 public:
  // name tells the store apart in its log lines and on its meter (a policy's
  // client id in the broker, the server alias in a client).
  Session(LogFunc log, std::vector<std::string> store, int storeSize, int storeTTL, std::string name);

  // Stores copy as QoS 1 under a fresh packet id (which copy then carries). A
  // full store first evicts one message with ErrStoreFull: logged as
  // "<name> qos1[<id>] <topic> evicted: mqtt: session store full" and counted
  // on "mqtt.storeFull/error/<name>".
  void save(mqttio::Text& copy, std::shared_ptr<Acknowledgement> ack);
  // Removes a stored message and completes its acknowledgement with err.
  bool remove(std::uint16_t id, Error err);
  // The client acknowledged id.
  bool ack(std::uint16_t id);
  // Writes every stored message again (duplicate flag, QoS 1), spending one resend
  // of each; one with none left ends with ErrStoreMaxRetries. clientId names the
  // attached client in the log ("" = none). Stops at the first write error.
  Task<Error> resend(mqttio::Encoder& enc, std::string clientId);
  // The same for the messages named by ids (those still stored).
  Task<Error> resend(mqttio::Encoder& enc, std::string clientId, std::vector<std::uint16_t> ids);
  std::vector<std::uint16_t> ids() const;
  // The number of stored messages and the sum of their topic and body lengths.
  std::pair<std::size_t, std::size_t> usage() const;
  // Drops every stored message without completing its acknowledgement (a clean session).
  void clear();
  std::size_t size() const;

  const std::vector<Rule>& rules() const { return store_; }
  const std::vector<std::string>& Store() const { return Store_; }
  int StoreSize() const { return StoreSize_; }
  int StoreTTL() const { return StoreTTL_; }

 private:
  bool removeLocked(std::uint16_t id, const Error& err);
  void evictLocked();

  LogFunc Log_;
  std::string name_;
  metric::Rate evicted_;
  std::vector<std::string> Store_;
  int StoreSize_;
  int StoreTTL_;
  std::vector<Rule> store_;
  mutable std::mutex mx_;
  std::map<std::uint16_t, svText> Texts_;
};

// Stores copy in the session when its rules match the topic.
bool matchAndSave(Session* s, const Levels& topic, mqttio::Text& copy, std::shared_ptr<Acknowledgement> ack);

}  // namespace hya::mqtt
