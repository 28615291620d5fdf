// Micro-benchmarks of the hot paths: a 64-byte QoS 1 PUBLISH through the
// encoder and the decoder, and one histogram sample.
#include <cstring>

#include <benchmark/benchmark.h>

#include "metric/metric.hpp"
#include "net/mqtt/mqttio/mqttio.hpp"

namespace {

using namespace hya;

// Discards what is written; serves the same packet again and again when read.
class Loop final : public Stream {
 public:
  explicit Loop(std::string packet = {}) : packet_(std::move(packet)) {}
  Task<Result<std::size_t>> Read(asio::mutable_buffer into) override {
    std::size_t n = std::min(into.size(), packet_.size() - pos_);
    std::memcpy(into.data(), packet_.data() + pos_, n);
    pos_ = (pos_ + n) % packet_.size();
    co_return n;
  }
  Task<Result<std::size_t>> Write(asio::const_buffer data) override {
    bytes_ += data.size();
    co_return data.size();
  }
  Error Close() override { return {}; }
  void SetReadDeadline(Clock::time_point) override {}
  void SetWriteDeadline(Clock::time_point) override {}
  Address LocalAddr() const override { return {}; }
  Address RemoteAddr() const override { return {}; }

 private:
  std::string packet_;
  std::size_t pos_ = 0;
  std::size_t bytes_ = 0;
};

const mqttio::Text kText{"ev/hya/scan/progress", mqttio::Bytes(std::string(64, 'x')), 1, 42};

void BM_EncodePublishQoS1(benchmark::State& state) {
  Loop sink;
  mqttio::Encoder enc(sink);
  RunSync([](benchmark::State& state, mqttio::Encoder& enc) -> Task<> {
    for (auto _ : state) benchmark::DoNotOptimize(co_await enc.Publish(0x02, kText));
  }(state, enc));
}
BENCHMARK(BM_EncodePublishQoS1);

std::string PublishBytes() {
  std::string all;
  class Capture final : public Stream {
   public:
    std::string* out;
    Task<Result<std::size_t>> Read(asio::mutable_buffer) override { co_return std::unexpected(ErrEof); }
    Task<Result<std::size_t>> Write(asio::const_buffer d) override {
      out->append(static_cast<const char*>(d.data()), d.size());
      co_return d.size();
    }
    Error Close() override { return {}; }
    void SetReadDeadline(Clock::time_point) override {}
    void SetWriteDeadline(Clock::time_point) override {}
    Address LocalAddr() const override { return {}; }
    Address RemoteAddr() const override { return {}; }
  } capture;
  capture.out = &all;
  mqttio::Encoder enc(capture);
  RunSync(enc.Publish(0x02, kText));
  return all;
}

void BM_DecodePublishQoS1(benchmark::State& state) {
  Loop source(PublishBytes());
  mqttio::Decoder dec(source);
  RunSync([](benchmark::State& state, mqttio::Decoder& dec) -> Task<> {
    for (auto _ : state) benchmark::DoNotOptimize(co_await dec.Decode());
  }(state, dec));
}
BENCHMARK(BM_DecodePublishQoS1);

void BM_DecodePacketFields(benchmark::State& state) {
  std::string packet = PublishBytes();
  packet.erase(1, 1);  // the first byte, then the remaining bytes, as Deserialize returns them
  for (auto _ : state) benchmark::DoNotOptimize(mqttio::DecodePacket(packet));
}
BENCHMARK(BM_DecodePacketFields);

void BM_ValueRecord(benchmark::State& state) {
  metric::Value v;
  double x = 1;
  for (auto _ : state) {
    v.Record(x);
    x = x * 1.37 > 1e12 ? 1e-6 : x * 1.37;
  }
}
BENCHMARK(BM_ValueRecord);

}  // namespace

BENCHMARK_MAIN();
