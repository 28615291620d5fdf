// Micro-benchmarks of the hot paths: a 64-byte QoS 1 PUBLISH through the
// encoder and the decoder, and one histogram sample.
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "metric/metric.hpp"
#include "net/mqtt/mqttio/mqttio.hpp"
#include "testing/memory_stream.hpp"

namespace {

using namespace hya;

using testing::MemoryStream;

const mqttio::Text kText{"ev/hya/scan/progress", mqttio::Bytes(std::string(64, 'x')), 1, 42};

void BM_EncodePublishQoS1(benchmark::State& state) {
  MemoryStream sink("", {.recordWrites = false});
  mqttio::Encoder enc(sink);
  RunSync([](benchmark::State& state, mqttio::Encoder& enc) -> Task<> {
    for (auto _ : state) benchmark::DoNotOptimize(co_await enc.Publish(0x02, kText));
  }(state, enc));
}
BENCHMARK(BM_EncodePublishQoS1);

std::string PublishBytes() {
  MemoryStream capture;
  mqttio::Encoder enc(capture);
  if (Error e = RunSync(enc.Publish(0x02, kText))) std::abort();  // a memory stream does not fail
  return capture.Written();
}

void BM_DecodePublishQoS1(benchmark::State& state) {
  MemoryStream source(PublishBytes(), {.repeat = true});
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
