/*
 * Marks each delivery in a publisher-by-sequence bitmap, counting duplicates, order breaks and bad
 * stamps, and keeps only the first fault's text.
 */
#include "ledger.hpp"

namespace mqttload {

Ledger::Ledger(std::uint32_t publishers, std::uint32_t count)
    : count_(count), seen_(publishers, std::vector<bool>(count)), highest_(publishers, -1),
      expected_(static_cast<std::uint64_t>(publishers) * count) {
  latenciesNs_.reserve(expected_);
}

void Ledger::fail(std::string what) {
  if (fault_.empty()) fault_ = std::move(what);
}

void Ledger::Record(const Reading& r, int deliveredQos, std::int64_t nowNs) {
  if (deliveredQos == 1) ++qos1_;
  const Stamp& s = r.stamp;
  if (r.verdict == Verdict::kForeign) {
    ++foreign_;
    return;
  }
  // The bounds are checked even for kOk readings, because the stamp's publisher and seq index
  // seen_ below.
  if (r.verdict == Verdict::kInvalid || s.publisher >= seen_.size() || s.seq >= count_) {
    ++invalid_;
    fail("invalid message (size, content or stamp) from publisher " + std::to_string(s.publisher) + " seq " +
         std::to_string(s.seq));
    return;
  }
  // auto yields the vector<bool> reference proxy, so the assignment below sets the bit in seen_.
  auto seen = seen_[s.publisher][s.seq];
  if (seen) {
    ++duplicates_;
    // QoS 1 may deliver twice; QoS 0 never may.
    if (deliveredQos == 0) {
      ++duplicatesQos0_;
      fail("QoS 0 message delivered twice: publisher " + std::to_string(s.publisher) + " seq " + std::to_string(s.seq));
    }
    return;
  }
  seen = true;
  ++distinct_;
  auto& highest = highest_[s.publisher];
  // highest is never lowered: seq 5 after seq 7 counts one out-of-order delivery and highest stays
  // 7, and its latency is still recorded.
  if (static_cast<std::int64_t>(s.seq) < highest) {
    ++outOfOrder_;
    fail("out of order: publisher " + std::to_string(s.publisher) + " seq " + std::to_string(s.seq) + " after " +
         std::to_string(highest));
  } else {
    highest = s.seq;
  }
  latenciesNs_.push_back(nowNs - s.sentNs);
}

}  // namespace mqttload
