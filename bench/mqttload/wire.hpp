// MQTT 3.1.1 packets as the load generator writes and reads them: CONNECT,
// SUBSCRIBE, PUBLISH, PUBACK and DISCONNECT out; any packet in, split from a
// byte stream. Kept apart from the hub's codec so that the two check each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mqttload {

enum PacketType : std::uint8_t { kConnect = 1, kConnack = 2, kPublish = 3, kPuback = 4, kSubscribe = 8, kSuback = 9, kDisconnect = 14 };

void AppendConnect(std::string& out, std::string_view clientId, std::string_view user, std::string_view pass);
void AppendSubscribe(std::string& out, std::uint16_t id, std::string_view filter, int qos);
// Writes the PUBLISH header; the caller appends payloadSize bytes of payload.
void AppendPublishHeader(std::string& out, std::string_view topic, std::size_t payloadSize, int qos, std::uint16_t id);
void AppendPuback(std::string& out, std::uint16_t id);
void AppendDisconnect(std::string& out);

// One packet, viewing the bytes it was split from.
struct Packet {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::string_view body;  // variable header and payload
};

// The fields of a PUBLISH; nullopt when the body is malformed.
struct Publish {
  std::string_view topic;
  std::string_view payload;
  int qos = 0;
  std::uint16_t id = 0;
};
std::optional<Publish> ParsePublish(const Packet& p);

// The packet identifier at the start of a PUBACK or SUBACK body; nullopt when short.
std::optional<std::uint16_t> PacketId(const Packet& p);

// Splits packets off the front of a byte buffer.
class PacketSplitter {
 public:
  // The next whole packet in data from offset pos (advanced past it); nullopt when
  // the packet is not complete yet. Sets malformed on a bad remaining length.
  std::optional<Packet> Next(std::string_view data, std::size_t& pos);
  bool malformed = false;
};

}  // namespace mqttload
