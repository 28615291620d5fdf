// MQTT 3.1.1 packets on a byte stream, QoS 0 and 1, with the hub's limits: a
// remaining length of at most 200,000 bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/forwarding_stream.hpp"
#include "async/stream.hpp"

namespace hya::mqttio {

inline const Error ErrMalformed = Error::New("mqtt: malformed stream");
inline const Error ErrOversized = Error::New("mqtt: over sized packet");

inline constexpr std::size_t kMaxRemaining = 200'000;

enum : std::uint8_t {
  CONNECT = 1, CONNACK, PUBLISH, PUBACK, PUBREC, PUBREL, PUBCOMP,
  SUBSCRIBE, SUBACK, UNSUBSCRIBE, UNSUBACK, PINGREQ, PINGRESP, DISCONNECT
};

// An immutable byte string that copies share.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::string s) : p_(s.empty() ? nullptr : std::make_shared<const std::string>(std::move(s))) {}
  Bytes(const char* s) : Bytes(std::string(s)) {}
  std::string_view View() const { return p_ ? std::string_view(*p_) : std::string_view(); }
  std::size_t size() const { return p_ ? p_->size() : 0; }
  bool empty() const { return size() == 0; }
  friend bool operator==(const Bytes& a, const Bytes& b) { return a.View() == b.View(); }

 private:
  std::shared_ptr<const std::string> p_;
};

// One application message.
struct Text {
  std::string Topic;
  Bytes Body;
  std::uint8_t QoS = 0;
  std::uint16_t Id = 0;
  friend bool operator==(const Text&, const Text&) = default;
};

// The settings of a CONNECT.
struct Config {
  bool Clean = false;
  int QoS = 0;  // will QoS
  std::uint16_t KeepAlive = 0;
  std::string ClientId;
  std::string Topic;  // will topic; empty: no will
  std::string Will;
  std::string User;
  std::string Password;
  friend bool operator==(const Config&, const Config&) = default;
};

struct ControlPacket {
  std::uint8_t Type = 0;
  mqttio::Text Text;
  mqttio::Config Config;
  std::vector<std::string> Subs;  // SUBSCRIBE and UNSUBSCRIBE filters
};

// A packet's memory follows the bytes that came: a peer that declares a long
// packet and sends little of it costs little.
class Decoder {
 public:
  explicit Decoder(Stream& r) : r_(&r) {}
  // One whole packet: the first byte followed by the remaining bytes.
  Task<Result<std::string>> Deserialize();
  Task<Result<ControlPacket>> Decode();
  // The longest remaining length accepted from now on (at most kMaxRemaining);
  // a longer one is ErrOversized.
  void Limit(std::size_t most) { limit_ = std::min(most, kMaxRemaining); }

 private:
  // A PUBLISH longer than this has its payload read into place.
  static constexpr std::size_t kPayloadInPlace = 4096;
  // The buffer of a packet grows by what it holds already, and by at least
  // kGrowStep; after a read that filled it (the bytes are there, as a long
  // message's are) by kBurstFactor times what it holds, so that such a message
  // takes a few reads and copies, not one per doubling.
  static constexpr std::size_t kGrowStep = 1024;
  static constexpr std::size_t kBurstFactor = 16;
  struct Header {
    std::uint8_t first;
    std::size_t length;  // of the remaining bytes
  };
  Task<Result<Header>> readHeader();
  Task<Result<ControlPacket>> readPublish(Header h);
  // Appends n bytes of the stream to out, growing it as they come.
  Task<Error> readOnto(std::string& out, std::size_t n);
  Stream* r_;
  std::size_t limit_ = kMaxRemaining;
};

// Decodes the fields of a packet that Deserialize returned.
Result<ControlPacket> DecodePacket(std::string_view packet);
// Decodes the fields of a packet from its first byte and its remaining bytes.
Result<ControlPacket> DecodePacket(std::uint8_t first, std::string_view remaining);

// A whole packet at the start of bytes as they came off the stream.
struct Framed {
  std::size_t size;  // all of it, fixed header included
  std::uint8_t first;
  std::string_view remaining;
};
// The packet at the start of bytes when all of it is there; nothing when the
// bytes end first, and nothing for a length that is over the limit or longer
// than four bytes, which the stream's Decoder reports as it reads.
std::optional<Framed> FramePacket(std::string_view bytes);

// Arguments are taken by value: a task runs after the call that made it returns.
class Encoder {
 public:
  explicit Encoder(Stream& w) : w_(&w) {}
  Task<Error> Connect(Config c);
  Task<Error> Connack(std::uint8_t sessionPresent, std::uint8_t code);
  // flags: 0x02 for QoS 1 (the identifier is written), 0 for QoS 0.
  Task<Error> Publish(std::uint8_t flags, Text t);
  Task<Error> Puback(std::uint16_t id);
  Task<Error> Subscribe(std::uint16_t id, std::uint8_t qos, std::vector<std::string> filters);
  Task<Error> Suback(std::uint16_t id, std::string codes);
  Task<Error> Unsuback(std::uint16_t id);
  Task<Error> Ping();
  Task<Error> Pong();
  Task<Error> Disconnect();

  // Packets gathered for one write: Add* append a packet, Flush writes every
  // gathered packet, in order, with one gathering write and starts a new batch.
  void AddPublish(std::uint8_t flags, const Text& t);
  void AddPuback(std::uint16_t id);
  void AddSuback(std::uint16_t id, std::string_view codes);
  void AddUnsuback(std::uint16_t id);
  void AddPong();
  // Bytes gathered so far (headers and bodies).
  std::size_t Gathered() const { return gathered_; }
  Task<Error> Flush();
  // Writes what the stream takes of the batch now, without waiting: true when
  // all of it went, false when the rest is left for Flush. On a failure the
  // batch is dropped.
  Result<bool> TryFlush();

 private:
  Task<Error> WriteBuffer();
  // Counts the packet appended to the batch from offset from, which has no body.
  void addPiece(std::size_t from);
  // The batch from its first byte not yet written, as pieces for one write.
  std::span<const asio::const_buffer> unsent();
  void clearBatch();
  Stream* w_;
  std::string b_;  // kept between packets
  // The batch: packet heads in batch_, each head [from, to) followed by its body.
  struct Piece {
    std::size_t from, to;
    Bytes body;
  };
  std::string batch_;
  std::vector<Piece> pieces_;
  std::size_t gathered_ = 0;
  std::size_t written_ = 0;  // of the batch, by TryFlush
  std::vector<asio::const_buffer> buffers_;
};

// Packet assembly, shared by the encoder and by callers that build packets ahead.
// A body routine describes a packet's variable header and payload once; it runs
// on a counting sink for the remaining length, then on an appending sink.
class DryRun {
 public:
  void Byte(std::string_view bytes) { n_ += bytes.size(); }
  void Int(std::uint16_t) { n_ += 2; }
  void Size(std::size_t n) { n_ += n; }
  void String(std::string_view s) { n_ += 2 + s.size(); }
  std::size_t Length() const { return n_; }

 private:
  std::size_t n_ = 0;
};

class WetRun {
 public:
  explicit WetRun(std::string& b) : b_(&b) {}
  void Byte(std::string_view bytes) { b_->append(bytes); }
  void Int(std::uint16_t v) {
    b_->push_back(static_cast<char>(v >> 8));
    b_->push_back(static_cast<char>(v & 0xFF));
  }
  void Size(std::size_t) {}
  void String(std::string_view s) {
    Int(static_cast<std::uint16_t>(s.size()));
    b_->append(s);
  }

 private:
  std::string* b_;
};

// Appends a remaining-length field: 7 bits a byte, least significant first.
void catSize(std::string& b, std::size_t n);

// Appends one whole packet.
template <class Body>
void catPacket(std::string& b, std::uint8_t first, const Body& body) {
  DryRun dry;
  body(dry);
  b.push_back(static_cast<char>(first));
  catSize(b, dry.Length());
  WetRun wet(b);
  body(wet);
}

// A connection that completed the MQTT handshake.
class Conn final : public ForwardingStream {
 public:
  Conn(StreamPtr s, mqttio::Config cfg) : ForwardingStream(std::move(s)), cfg_(std::move(cfg)) {}
  const mqttio::Config& Config() const { return cfg_; }

 private:
  mqttio::Config cfg_;
};

// The client handshake: CONNECT, then a CONNACK (its return code is not examined).
Task<Error> Connect(Stream& conn, Config cfg);

}  // namespace hya::mqttio
