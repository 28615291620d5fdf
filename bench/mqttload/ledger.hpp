// What one receiver got: for every publisher, which sequence numbers arrived,
// how often and in which order, and the latency of each first arrival.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "payload.hpp"

namespace mqttload {

class Ledger {
 public:
  Ledger(std::uint32_t publishers, std::uint32_t count);

  // One delivery of this run's topic, at QoS deliveredQos, read at nowNs.
  void Record(const Reading& r, int deliveredQos, std::int64_t nowNs);
  void RecordForeign() { ++foreign_; }

  bool Complete() const { return distinct_ == expected_; }
  // The first fault in words (loss is judged by the caller, at the end); empty if none.
  const std::string& Fault() const { return fault_; }

  std::uint64_t Distinct() const { return distinct_; }
  std::uint64_t Expected() const { return expected_; }
  std::uint64_t Duplicates() const { return duplicates_; }
  std::uint64_t DuplicatesQos0() const { return duplicatesQos0_; }
  std::uint64_t OutOfOrder() const { return outOfOrder_; }
  std::uint64_t Invalid() const { return invalid_; }
  std::uint64_t Foreign() const { return foreign_; }
  std::uint64_t Qos1Deliveries() const { return qos1_; }
  const std::vector<std::int64_t>& LatenciesNs() const { return latenciesNs_; }

 private:
  void fail(std::string what);

  std::uint32_t count_;
  std::vector<std::vector<bool>> seen_;   // [publisher][seq]
  std::vector<std::int64_t> highest_;     // [publisher]: highest seq seen, -1 before the first
  std::vector<std::int64_t> latenciesNs_;
  std::uint64_t expected_, distinct_ = 0, duplicates_ = 0, duplicatesQos0_ = 0, outOfOrder_ = 0, invalid_ = 0,
                          foreign_ = 0, qos1_ = 0;
  std::string fault_;
};

}  // namespace mqttload
