/*
 * Turns a byte stream into MQTT control packets. A Decoder reads the fixed header with readHeader.
 * It then either buffers the remaining bytes through readOnto and hands them to DecodePacket, or,
 * for a long PUBLISH, lets readPublish read the payload straight into the message. FramePacket
 * does the same framing over bytes already in memory. DecodePacket parses each type's fields with
 * a popper cursor whose failure is checked once all fields are taken.
 */
#include "net/mqtt/mqttio/mqttio.hpp"

namespace hya::mqttio {

namespace {

// A cursor over a packet's remaining bytes; a read past the end marks it failed and yields nothing.
struct popper {
  std::string_view b;
  bool failed = false;

  // After one short read the cursor is emptied, so every later read also yields nothing and More
  // turns false; callers need only check failed once, at the end.
  std::string_view Pop(std::size_t n) {
    if (n > b.size()) {
      failed = true;
      b = {};
      return {};
    }
    auto out = b.substr(0, n);
    b.remove_prefix(n);
    return out;
  }
  std::uint8_t PopByte() {
    auto s = Pop(1);
    return s.empty() ? 0 : static_cast<std::uint8_t>(s[0]);
  }
  // Big-endian: the bytes 0x12 0x34 give 0x1234. A short read gives 0, so a PopString whose length
  // is missing takes an empty string.
  std::uint16_t PopInt() {
    auto s = Pop(2);
    return s.empty() ? 0 : static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[0]) << 8 | static_cast<std::uint8_t>(s[1]));
  }
  std::string_view PopString() { return Pop(PopInt()); }
  bool More() const { return !b.empty(); }
};

// The length-prefixed protocol name and level that a CONNECT must start with, byte for byte;
// Encoder::Connect writes the same seven bytes.
constexpr std::string_view kProtocol("\x00\x04MQTT\x04", 7);

}  // namespace

// A stream that ends within the first two bytes reports ReadFull's own error, such as ErrEof; one
// that ends within later length bytes is ErrMalformed.
Task<Result<Decoder::Header>> Decoder::readHeader() {
  char head[2];
  if (auto e = co_await ReadFull(*r_, asio::buffer(head))) co_return std::unexpected(e);
  std::size_t length = 0;
  unsigned shift = 0;
  std::uint8_t digit = static_cast<std::uint8_t>(head[1]);
  for (;;) {
    // The shift test keeps a long run of continuation bytes from shifting past the width of
    // size_t. Zero digits add nothing, so the length bytes 0x80 0x80 0x80 0x80 0x80 0x00 decode to
    // 0.
    if (shift < 64) length += static_cast<std::size_t>(digit & 0x7F) << shift;
    // Checked on the running sum after every length byte, so an oversized length fails before any
    // more of the stream is read.
    if (length > limit_) co_return std::unexpected(ErrOversized);
    if (digit < 0x80) break;
    char next;
    if (co_await ReadFull(*r_, asio::buffer(&next, 1))) co_return std::unexpected(ErrMalformed);
    digit = static_cast<std::uint8_t>(next);
    shift += 7;
  }
  co_return Header{static_cast<std::uint8_t>(head[0]), length};
}

Task<Error> Decoder::readOnto(std::string& out, std::size_t n) {
  const std::size_t end = out.size() + n;
  std::size_t at = out.size();
  bool filled = false;  // the last read took all the room it had: more has come
  while (at < end) {
    // The buffer grows only when the previous read used all its room; after a partial read, the
    // next read goes into what is left.
    if (at == out.size()) {
      // The read fills what is added, so it is not cleared first. (The size is
      // the one asked for: libstdc++ 12 hands the operation the capacity.)
      const std::size_t step = filled ? at * kBurstFactor : std::max(kGrowStep, at);
      // From an empty string with n = 200,000: the first size is 1024; if that read fills it, the
      // step is 1024 * 16, giving 17,408; if that fills too, the next step passes end and the size
      // becomes 200,000.
      const std::size_t grown = std::min(end, at + step);
      out.resize_and_overwrite(grown, [grown](char*, std::size_t) { return grown; });
    }
    auto got = co_await r_->Read(asio::buffer(out.data() + at, out.size() - at));
    if (!got) co_return got.error();
    at += *got;
    filled = at == out.size();
  }
  co_return Error{};
}

Task<Result<std::string>> Decoder::Deserialize() {
  auto h = co_await readHeader();
  if (!h) co_return std::unexpected(h.error());
  std::string packet(1, static_cast<char>(h->first));
  // Any failure of the body read, the stream's end included, becomes ErrMalformed.
  if (co_await readOnto(packet, h->length)) co_return std::unexpected(ErrMalformed);
  co_return packet;
}

Task<Result<ControlPacket>> Decoder::Decode() {
  auto h = co_await readHeader();
  if (!h) co_return std::unexpected(h.error());
  // Every other packet, and any PUBLISH of at most kPayloadInPlace remaining bytes, is buffered
  // whole.
  if (h->first >> 4 == PUBLISH && h->length > kPayloadInPlace) co_return co_await readPublish(*h);
  std::string packet(1, static_cast<char>(h->first));
  if (co_await readOnto(packet, h->length)) co_return std::unexpected(ErrMalformed);
  co_return DecodePacket(packet);
}

// The topic and identifier first, then the payload read straight into the
// message's body: a large payload is copied once, from the stream.
Task<Result<ControlPacket>> Decoder::readPublish(Header h) {
  ControlPacket cp;
  cp.Type = PUBLISH;
  // Decode calls this only for lengths above kPayloadInPlace, so the first subtraction of 2 cannot
  // wrap; each later one is guarded by a comparison with left.
  std::size_t left = h.length;
  char pair[2];
  auto int16 = [&] { return static_cast<std::size_t>(static_cast<std::uint8_t>(pair[0]) << 8 | static_cast<std::uint8_t>(pair[1])); };
  if (co_await ReadFull(*r_, asio::buffer(pair))) co_return std::unexpected(ErrMalformed);
  left -= 2;
  const std::size_t topic = int16();
  if (topic > left) co_return std::unexpected(ErrMalformed);
  if (co_await readOnto(cp.Text.Topic, topic)) co_return std::unexpected(ErrMalformed);
  left -= topic;
  // Only the 0x02 flag adds an identifier; with just the 0x04 bit the packet is QoS 0, and the
  // would-be identifier bytes stay in the payload.
  if (h.first & 0x02) {
    if (left < 2 || co_await ReadFull(*r_, asio::buffer(pair))) co_return std::unexpected(ErrMalformed);
    left -= 2;
    cp.Text.QoS = 1;
    cp.Text.Id = static_cast<std::uint16_t>(int16());
  }
  if (left > 0) {
    std::string body;
    if (co_await readOnto(body, left)) co_return std::unexpected(ErrMalformed);
    cp.Text.Body = std::move(body);
  }
  co_return cp;
}

std::optional<Framed> FramePacket(std::string_view bytes) {
  std::size_t length = 0;
  // At most four length bytes, and never past the bytes given. Leaving the loop without a final
  // digit yields nullopt.
  for (std::size_t i = 1; i <= 4 && i < bytes.size(); ++i) {
    const auto digit = static_cast<std::uint8_t>(bytes[i]);
    length |= static_cast<std::size_t>(digit & 0x7F) << (7 * (i - 1));
    if (digit >= 0x80) continue;
    // For 0x30 0x80 0x01 and then 128 bytes, the length ends at i = 2 with 128, so the packet
    // spans 3 + 128 = 131 bytes. The limit here is kMaxRemaining, not a Decoder's Limit.
    if (length > kMaxRemaining || bytes.size() - (i + 1) < length) return std::nullopt;
    return Framed{i + 1 + length, static_cast<std::uint8_t>(bytes[0]), bytes.substr(i + 1, length)};
  }
  return std::nullopt;
}

// packet must hold at least its first byte, which is read unchecked.
Result<ControlPacket> DecodePacket(std::string_view packet) {
  return DecodePacket(static_cast<std::uint8_t>(packet[0]), packet.substr(1));
}

Result<ControlPacket> DecodePacket(std::uint8_t first, std::string_view remaining) {
  ControlPacket cp;
  cp.Type = first >> 4;
  popper p{remaining};
  switch (cp.Type) {
    case CONNECT: {
      if (p.Pop(kProtocol.size()) != kProtocol) return std::unexpected(ErrMalformed);
      std::uint8_t flags = p.PopByte();
      auto& c = cp.Config;
      c.Clean = flags & 0x02;
      // 0x08 gives will QoS 1 and 0x10 gives 2; with both bits set, the 0x08 test wins.
      c.QoS = (flags & 0x08) ? 1 : (flags & 0x10) ? 2 : 0;
      c.KeepAlive = p.PopInt();
      c.ClientId = p.PopString();
      if (flags & 0x04) {
        c.Topic = p.PopString();
        c.Will = p.PopString();
      }
      if (flags & 0x80) c.User = p.PopString();
      if (flags & 0x40) c.Password = p.PopString();
      break;
    }
    case CONNACK:
      // The two CONNACK bytes are only required to be present; their values are dropped.
      p.Pop(2);
      break;
    case PUBLISH:
      // Bytes after the topic and identifier become Body at the end.
      cp.Text.Topic = p.PopString();
      if (first & 0x02) {
        cp.Text.QoS = 1;
        cp.Text.Id = p.PopInt();
      }
      break;
    case PUBACK:
    case PUBREC:
    case PUBREL:
    case PUBCOMP:
    case SUBACK:
    case UNSUBACK:
      cp.Text.Id = p.PopInt();
      break;
    case SUBSCRIBE: {
      cp.Text.Id = p.PopInt();
      std::string qos;
      // Each filter is followed by its QoS byte, gathered in order into Body. For two filters this
      // gives "\x01\x00".
      while (p.More()) {
        cp.Subs.emplace_back(p.PopString());
        qos.push_back(static_cast<char>(p.PopByte()));
      }
      if (p.failed) return std::unexpected(ErrMalformed);
      cp.Text.Body = std::move(qos);
      // Returning here keeps the trailing-bytes step below from replacing the QoS bytes in Body.
      return cp;
    }
    case UNSUBSCRIBE:
      cp.Text.Id = p.PopInt();
      while (p.More()) cp.Subs.emplace_back(p.PopString());
      break;
    case PINGREQ:
    case PINGRESP:
    case DISCONNECT:
      break;
    default:
      return std::unexpected(ErrMalformed);
  }
  // This one check covers every short read of the cases above.
  if (p.failed) return std::unexpected(ErrMalformed);
  if (p.More()) cp.Text.Body = std::string(p.b);
  return cp;
}

}  // namespace hya::mqttio
