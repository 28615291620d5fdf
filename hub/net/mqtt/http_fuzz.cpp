// Fuzz target: an HTTP-over-MQTT record as the HTTP bridge takes it from a message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/mqtt/http_bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hya;
  auto r = mqtt::DecodeHTTP(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r) return 0;
  // What decodes writes back as a record that reads again; once written, a
  // record reads back to the same text.
  auto again = mqtt::DecodeHTTP(mqtt::EncodeHTTP(*r));
  if (!again) std::abort();
  const std::string text = mqtt::EncodeHTTP(*again);
  auto third = mqtt::DecodeHTTP(text);
  if (!third || mqtt::EncodeHTTP(*third) != text) std::abort();
  (void)mqtt::EncodeHTTP(*r, false);
  return 0;
}
