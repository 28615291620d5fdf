// Fuzz target: bytes from a peer through Deserialize and Decode, packet after packet.
#include <cstdint>
#include <cstring>

#include "net/mqtt/mqttio/mqttio.hpp"

namespace {

using namespace hya;

// Serves the input in reads of at most 7 bytes, so reads end inside fields.
class Bytes final : public Stream {
 public:
  explicit Bytes(std::string_view in) : in_(in) {}
  Task<Result<std::size_t>> Read(asio::mutable_buffer into) override {
    if (in_.empty()) co_return std::unexpected(ErrEof);
    std::size_t n = std::min({into.size(), in_.size(), std::size_t{7}});
    std::memcpy(into.data(), in_.data(), n);
    in_.remove_prefix(n);
    co_return n;
  }
  Task<Result<std::size_t>> Write(asio::const_buffer data) override { co_return data.size(); }
  Error Close() override { return {}; }
  void SetReadDeadline(Clock::time_point) override {}
  void SetWriteDeadline(Clock::time_point) override {}
  Address LocalAddr() const override { return {}; }
  Address RemoteAddr() const override { return {}; }

 private:
  std::string_view in_;
};

Task<int> DecodeAll(std::string_view in) {
  Bytes s(in);
  mqttio::Decoder d(s);
  mqttio::Encoder e(s);
  int packets = 0;
  for (;;) {
    auto p = co_await d.Decode();
    if (!p) co_return packets;
    // What decodes must encode again.
    if (p->Type == mqttio::PUBLISH) co_await e.Publish(p->Text.QoS ? 0x02 : 0, p->Text);
    if (p->Type == mqttio::CONNECT) co_await e.Connect(p->Config);
    if (p->Type == mqttio::SUBSCRIBE) co_await e.Subscribe(p->Text.Id, 1, p->Subs);
    ++packets;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RunSync(DecodeAll(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
