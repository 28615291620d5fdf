// One MQTT connection of a run, driven by one thread: it publishes its share of
// the messages (flat out, paced, or with a window of unacknowledged QoS 1
// PUBLISHes), receives and checks deliveries, and acknowledges QoS 1 ones.
// Every wait is bounded by the idle and hard time-outs.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ledger.hpp"
#include "options.hpp"
#include "wire.hpp"

namespace mqttload {

std::int64_t MonotonicNs();

struct Role {
  std::optional<std::uint32_t> publisher;  // the publisher index, when this connection publishes
  bool receives = false;
  int subscribeQos = 0;
};

class Client {
 public:
  Client(const Options& o, Role role, std::string clientId, std::string user, std::string pass, std::uint32_t run);
  ~Client();
  Client(const Client&) = delete;

  // Connects, logs in and subscribes within the connect time-out; false with Error() set otherwise.
  bool Connect();
  // Publishes and receives until this connection's share is done, a fault, stop, or a time-out.
  // A fault sets abort, which ends the other connections' runs too.
  void Run(std::int64_t startNs, std::int64_t hardDeadlineNs, std::atomic<bool>& abort);
  // Sends DISCONNECT (bounded) and closes.
  void Disconnect();

  const std::string& Error() const { return error_; }
  const Ledger* Received() const { return role_.receives ? &ledger_ : nullptr; }
  std::uint64_t Sent() const { return sent_; }
  std::uint64_t Acked() const { return acked_; }
  std::int64_t DoneNs() const { return doneNs_; }  // when the last expected delivery or PUBACK came

 private:
  bool done() const;
  void fail(std::string what);
  void queueDueMessages(std::int64_t nowNs);
  bool writeSome();  // false on a write error
  bool readSome();   // false on end of stream or a read error
  void handleBuffered(std::int64_t nowNs);
  void handle(const Packet& p, std::int64_t nowNs);
  std::optional<Packet> awaitPacket(std::uint8_t type, std::int64_t deadlineNs, const char* what);
  bool flush(std::int64_t deadlineNs);
  std::int64_t scheduledNs(std::uint32_t seq) const;

  const Options& o_;
  Role role_;
  std::string clientId_, user_, pass_;
  std::uint32_t run_;
  int fd_ = -1;
  std::vector<char> in_;  // read bytes from inHead_ to inTail_
  std::size_t inHead_ = 0, inTail_ = 0;
  std::string out_;  // bytes to write from outPos_
  std::size_t outPos_ = 0;
  PacketSplitter splitter_;
  Ledger ledger_;
  std::vector<bool> inFlight_;  // by packet identifier
  int inFlightCount_ = 0;
  std::uint64_t sent_ = 0, acked_ = 0;
  bool allWritten_ = false;
  std::int64_t startNs_ = 0, lastMoveNs_ = 0, doneNs_ = 0;
  std::string error_;
};

}  // namespace mqttload
