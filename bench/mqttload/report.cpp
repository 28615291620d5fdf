/*
 * Adds up every client's counters and receiving ledgers, derives the missing and unacknowledged
 * counts, and picks one error text. It then prints a single result line whose ok flag also decides
 * the exit status.
 */
#include "report.hpp"

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

namespace mqttload {
namespace {

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  // User plus system CPU time of the whole process, including every client thread.
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// Nearest-rank percentile in microseconds; sorts part of v.
double percentileUs(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0;
  // Adding 0.5 rounds to the nearest index: with 5 samples, p50 gives 2.5, truncated to 2, and p99
  // gives 4.46, truncated to 4, the largest.
  const auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  // nth_element places only the rank-th value correctly, so calling it again on the same vector
  // for another percentile stays correct.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(rank), v.end());
  return static_cast<double>(v[rank]) / 1e3;
}

}  // namespace

int Report(const Options& o, const std::vector<std::unique_ptr<Client>>& clients, std::int64_t startNs) {
  std::uint64_t expected = 0, delivered = 0, duplicates = 0, duplicatesQos0 = 0, outOfOrder = 0, invalid = 0,
                foreign = 0, qos1Deliveries = 0, sent = 0, acked = 0;
  std::int64_t endNs = startNs;
  std::vector<std::int64_t> latencies;
  std::string error;
  for (const auto& c : clients) {
    // The first client in vector order with an error supplies the text.
    if (error.empty()) error = c->Error();
    sent += c->Sent();
    acked += c->Acked();
    // endNs never falls below startNs, even when a client's DoneNs is still zero.
    endNs = std::max(endNs, c->DoneNs());
    if (const Ledger* l = c->Received()) {
      expected += l->Expected();
      delivered += l->Distinct();
      duplicates += l->Duplicates();
      duplicatesQos0 += l->DuplicatesQos0();
      outOfOrder += l->OutOfOrder();
      invalid += l->Invalid();
      foreign += l->Foreign();
      qos1Deliveries += l->Qos1Deliveries();
      latencies.insert(latencies.end(), l->LatenciesNs().begin(), l->LatenciesNs().end());
    }
  }
  const std::uint64_t published = static_cast<std::uint64_t>(o.pubs) * o.count;
  const std::uint64_t missing = expected - delivered;
  // Acknowledgements exist only at QoS 1, and each publisher owes its full count.
  const std::uint64_t unacked = o.qos == 1 ? published - acked : 0;
  // A client error takes precedence over missing deliveries, which take precedence over
  // unacknowledged PUBLISHes. QoS 0 duplicates, reordering and damage fail ok even when the error
  // text stays empty.
  if (error.empty() && missing) error = std::to_string(missing) + " deliveries missing";
  if (error.empty() && unacked) error = std::to_string(unacked) + " PUBLISHes not acknowledged";
  const bool ok = error.empty() && duplicatesQos0 == 0 && outOfOrder == 0 && invalid == 0;
  // The floor keeps the rates finite when no time passed.
  const double elapsed = std::max(1e-9, static_cast<double>(endNs - startNs) / 1e9);
  const double p50 = percentileUs(latencies, 50), p99 = percentileUs(latencies, 99);
  const double max = latencies.empty() ? 0 : static_cast<double>(*std::max_element(latencies.begin(), latencies.end())) / 1e3;
  std::printf(
      "ok=%d delivered=%llu expected=%llu elapsed_s=%.4f msgs_per_s=%.0f mb_per_s=%.2f p50_us=%.1f p99_us=%.1f "
      "max_us=%.1f missing=%llu duplicates=%llu duplicates_qos0=%llu out_of_order=%llu invalid=%llu foreign=%llu "
      "qos1_deliveries=%llu sent=%llu acked=%llu client_cpu_s=%.3f error=%s\n",
      ok ? 1 : 0, static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(expected), elapsed,
      static_cast<double>(delivered) / elapsed, static_cast<double>(delivered * o.size) / elapsed / 1e6, p50, p99, max,
      static_cast<unsigned long long>(missing), static_cast<unsigned long long>(duplicates),
      static_cast<unsigned long long>(duplicatesQos0), static_cast<unsigned long long>(outOfOrder),
      static_cast<unsigned long long>(invalid), static_cast<unsigned long long>(foreign),
      static_cast<unsigned long long>(qos1Deliveries), static_cast<unsigned long long>(sent),
      static_cast<unsigned long long>(acked), cpuSeconds(), error.c_str());
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace mqttload
