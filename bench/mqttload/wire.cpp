/*
 * Encodes the MQTT 3.1.1 packets the client sends and decodes those it receives.
 * PacketSplitter::Next cuts one whole packet from a buffer using its remaining-length prefix,
 * returning nothing until every byte of that packet is present.
 */
#include "wire.hpp"

namespace mqttload {
namespace {

void appendU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void appendString(std::string& out, std::string_view s) {
  appendU16(out, static_cast<std::uint16_t>(s.size()));
  out.append(s);
}

void appendFixedHeader(std::string& out, std::uint8_t first, std::size_t remaining) {
  out.push_back(static_cast<char>(first));
  // The remaining length is written seven bits per byte, low bits first, with the top bit marking
  // that more bytes follow: 321 becomes 0xC1 0x02.
  do {
    std::uint8_t b = remaining & 0x7F;
    remaining >>= 7;
    out.push_back(static_cast<char>(remaining ? b | 0x80 : b));
  } while (remaining);
}

std::uint16_t readU16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) << 8 | static_cast<std::uint8_t>(s[at + 1]));
}

}  // namespace

void AppendConnect(std::string& out, std::string_view clientId, std::string_view user, std::string_view pass) {
  // The 10 covers the length-prefixed "MQTT" name (6), the level byte, the flags byte and the two
  // keep-alive bytes.
  const std::size_t remaining = 10 + 2 + clientId.size() + 2 + user.size() + 2 + pass.size();
  appendFixedHeader(out, kConnect << 4, remaining);
  appendString(out, "MQTT");
  out.push_back(4);                      // protocol level 3.1.1
  out.push_back(static_cast<char>(0xC2));  // user name, password, clean session
  appendU16(out, 0);                     // no keep-alive: the runs are short and always busy
  appendString(out, clientId);
  appendString(out, user);
  appendString(out, pass);
}

void AppendSubscribe(std::string& out, std::uint16_t id, std::string_view filter, int qos) {
  // MQTT requires flags 0010 in a SUBSCRIBE fixed header; the body is the id, the length-prefixed
  // filter and one QoS byte.
  appendFixedHeader(out, kSubscribe << 4 | 0x02, 2 + 2 + filter.size() + 1);
  appendU16(out, id);
  appendString(out, filter);
  out.push_back(static_cast<char>(qos));
}

void AppendPublishHeader(std::string& out, std::string_view topic, std::size_t payloadSize, int qos, std::uint16_t id) {
  // No payload bytes are written, yet payloadSize is counted in the remaining length, so exactly
  // that many bytes must follow: topic "bench/load" at QoS 1 with a 64-byte payload gives 2 + 10 +
  // 2 + 64 = 78.
  appendFixedHeader(out, static_cast<std::uint8_t>(kPublish << 4 | qos << 1), 2 + topic.size() + (qos ? 2 : 0) + payloadSize);
  appendString(out, topic);
  if (qos) appendU16(out, id);
}

void AppendPuback(std::string& out, std::uint16_t id) {
  appendFixedHeader(out, kPuback << 4, 2);
  appendU16(out, id);
}

void AppendDisconnect(std::string& out) { appendFixedHeader(out, kDisconnect << 4, 0); }

std::optional<Publish> ParsePublish(const Packet& p) {
  Publish m;
  m.qos = (p.flags >> 1) & 3;
  // QoS 2 and the value 3 are rejected, as is a body too short for its topic length or packet id.
  if (m.qos > 1 || p.body.size() < 2) return std::nullopt;
  const std::size_t topicEnd = 2 + readU16(p.body, 0);
  const std::size_t idEnd = topicEnd + (m.qos ? 2 : 0);
  if (p.body.size() < idEnd) return std::nullopt;
  m.topic = p.body.substr(2, topicEnd - 2);
  if (m.qos) m.id = readU16(p.body, topicEnd);
  m.payload = p.body.substr(idEnd);
  return m;
}

std::optional<std::uint16_t> PacketId(const Packet& p) {
  if (p.body.size() < 2) return std::nullopt;
  return readU16(p.body, 0);
}

std::optional<Packet> PacketSplitter::Next(std::string_view data, std::size_t& pos) {
  // pos is the packet's first byte; the length starts one byte after it.
  std::size_t at = pos + 1, remaining = 0;
  for (int shift = 0;; shift += 7) {
    if (at >= data.size()) return std::nullopt;
    // A fifth length byte sets malformed instead of waiting for more data.
    if (shift > 21) {
      malformed = true;
      return std::nullopt;
    }
    const auto b = static_cast<std::uint8_t>(data[at++]);
    remaining |= static_cast<std::size_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
  }
  // An incomplete packet leaves pos untouched, so the caller can call again after appending more
  // bytes.
  if (data.size() - at < remaining) return std::nullopt;
  const auto first = static_cast<std::uint8_t>(data[pos]);
  Packet p{static_cast<std::uint8_t>(first >> 4), static_cast<std::uint8_t>(first & 0x0F), data.substr(at, remaining)};
  pos = at + remaining;
  return p;
}

}  // namespace mqttload
