// Fuzz target: bytes from a peer through Deserialize and Decode, packet after packet.
#include <cstdint>

#include "net/mqtt/mqttio/mqttio.hpp"
#include "testing/memory_stream.hpp"

namespace {

using namespace hya;

Task<> DecodeAll(std::string_view in) {
  // Reads of at most 7 bytes end inside fields.
  testing::MemoryStream s(std::string(in), {.chunk = 7, .recordWrites = false});
  mqttio::Decoder d(s);
  mqttio::Encoder e(s);
  for (;;) {
    auto p = co_await d.Decode();
    if (!p) co_return;
    // What decodes must encode again; the memory stream takes every write.
    if (p->Type == mqttio::PUBLISH) (void)co_await e.Publish(p->Text.QoS ? 0x02 : 0, p->Text);
    if (p->Type == mqttio::CONNECT) (void)co_await e.Connect(p->Config);
    if (p->Type == mqttio::SUBSCRIBE) (void)co_await e.Subscribe(p->Text.Id, 1, p->Subs);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RunSync(DecodeAll(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
