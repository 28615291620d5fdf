/*
 * Builds MQTT packets and writes them to a stream, either one at a time from the reused buffer b_
 * or gathered into a batch. catPacket assembles each packet: it runs a body routine once to count
 * the remaining length and once to append the bytes. A batch keeps packet heads in batch_ and each
 * PUBLISH body as a shared Bytes, so bodies are not copied into it. Flush or TryFlush sends the
 * batch with one gathering write, and written_ lets a partial TryFlush resume where it stopped.
 */
#include "net/mqtt/mqttio/mqttio.hpp"

namespace hya::mqttio {

// The do-while emits one byte even for 0. For 200,000 the bytes are 0xC0 (64 plus the continuation
// bit), 0x9A (26 plus it), then 0x0C (12, last).
void catSize(std::string& b, std::size_t n) {
  do {
    std::uint8_t digit = n & 0x7F;
    n >>= 7;
    if (n > 0) digit |= 0x80;
    b.push_back(static_cast<char>(digit));
  } while (n > 0);
}

namespace {

void catSuback(std::string& b, std::uint16_t id, std::string_view codes) {
  // The return codes are appended as given, one byte each.
  catPacket(b, 0x90, [&](auto& s) {
    s.Int(id);
    s.Byte(codes);
  });
}

void catUnsuback(std::string& b, std::uint16_t id) {
  catPacket(b, 0xB0, [&](auto& s) { s.Int(id); });
}

}  // namespace

Task<Error> Encoder::WriteBuffer() {
  auto n = co_await w_->Write(asio::buffer(b_));
  co_return n ? Error{} : n.error();
}

Task<Error> Encoder::Connect(Config c) {
  std::uint8_t flags = 0;
  if (c.Clean) flags |= 0x02;
  if (c.QoS == 1) flags |= 0x08;
  if (c.QoS == 2) flags |= 0x10;
  // The will flag, with its topic and message, is set only for a non-empty Topic. User and
  // password are likewise sent only when non-empty, so an empty value is never written.
  if (!c.Topic.empty()) flags |= 0x04;
  if (!c.User.empty()) flags |= 0x80;
  if (!c.Password.empty()) flags |= 0x40;
  b_.clear();
  catPacket(b_, 0x10, [&](auto& s) {
    s.Byte(std::string_view("\x00\x04MQTT\x04", 7));
    s.Byte(std::string_view(reinterpret_cast<const char*>(&flags), 1));
    s.Int(c.KeepAlive);
    s.String(c.ClientId);
    if (!c.Topic.empty()) {
      s.String(c.Topic);
      s.String(c.Will);
    }
    if (!c.User.empty()) s.String(c.User);
    if (!c.Password.empty()) s.String(c.Password);
  });
  return WriteBuffer();
}

Task<Error> Encoder::Connack(std::uint8_t sessionPresent, std::uint8_t code) {
  // The remaining length is fixed at 2: the session-present byte and the return code.
  b_.assign({'\x20', '\x02', static_cast<char>(sessionPresent), static_cast<char>(code)});
  return WriteBuffer();
}

Task<Error> Encoder::Publish(std::uint8_t flags, Text t) {
  b_.clear();
  const auto body = t.Body.View();
  // Size adds the body's length to the counted remaining length without appending it. b_ therefore
  // holds only the head, and the body follows in a second write straight from the shared Bytes.
  catPacket(b_, 0x30 | (flags & 0x0F), [&](auto& s) {
    s.String(t.Topic);
    if (flags & 0x02) s.Int(t.Id);
    s.Size(body.size());
  });
  if (auto e = co_await WriteBuffer()) co_return e;
  // An empty body means a single write.
  if (body.empty()) co_return Error{};
  auto n = co_await w_->Write(asio::buffer(body));
  co_return n ? Error{} : n.error();
}

void Encoder::AddPublish(std::uint8_t flags, const Text& t) {
  const std::size_t from = batch_.size();
  const auto body = t.Body.View();
  catPacket(batch_, 0x30 | (flags & 0x0F), [&](auto& s) {
    s.String(t.Topic);
    if (flags & 0x02) s.Int(t.Id);
    s.Size(body.size());
  });
  // Copying Bytes shares the body, which stays alive until the batch is cleared.
  pieces_.push_back({from, batch_.size(), t.Body});
  // gathered_ counts head and body, so TryFlush can tell when every byte has gone.
  gathered_ += batch_.size() - from + body.size();
}

void Encoder::AddPuback(std::uint16_t id) {
  const std::size_t from = batch_.size();
  catPacket(batch_, 0x40, [&](auto& s) { s.Int(id); });
  addPiece(from);
}

void Encoder::AddSuback(std::uint16_t id, std::string_view codes) {
  const std::size_t from = batch_.size();
  catSuback(batch_, id, codes);
  addPiece(from);
}

void Encoder::AddUnsuback(std::uint16_t id) {
  const std::size_t from = batch_.size();
  catUnsuback(batch_, id);
  addPiece(from);
}

void Encoder::AddPong() {
  const std::size_t from = batch_.size();
  batch_.append("\xD0\x00", 2);
  addPiece(from);
}

void Encoder::addPiece(std::size_t from) {
  pieces_.push_back({from, batch_.size(), {}});
  gathered_ += batch_.size() - from;
}

// With a 10-byte head, a 100-byte body and written_ = 50, the head and 40 body bytes are skipped,
// leaving one buffer from body offset 40. The buffers point into batch_ and the bodies, so the
// batch must not grow while a write of them is pending.
std::span<const asio::const_buffer> Encoder::unsent() {
  buffers_.clear();
  std::size_t skip = written_;
  auto add = [&](std::string_view s) {
    if (skip >= s.size()) {
      skip -= s.size();
      return;
    }
    buffers_.push_back(asio::buffer(s.data() + skip, s.size() - skip));
    skip = 0;
  };
  for (const auto& p : pieces_) {
    add(std::string_view(batch_).substr(p.from, p.to - p.from));
    if (!p.body.empty()) add(p.body.View());
  }
  return buffers_;
}

void Encoder::clearBatch() {
  batch_.clear();
  pieces_.clear();
  gathered_ = written_ = 0;
}

Task<Error> Encoder::Flush() {
  auto n = co_await w_->WriteV(unsent());
  // The batch is cleared whether the write succeeded or not.
  clearBatch();
  co_return n ? Error{} : n.error();
}

Result<bool> Encoder::TryFlush() {
  auto n = w_->TryWriteV(unsent());
  if (!n) {
    clearBatch();
    return std::unexpected(n.error());
  }
  // A partial write only advances written_, and the next unsent call starts after it.
  written_ += *n;
  if (written_ < gathered_) return false;
  clearBatch();
  return true;
}

Task<Error> Encoder::Puback(std::uint16_t id) {
  b_.clear();
  catPacket(b_, 0x40, [&](auto& s) { s.Int(id); });
  return WriteBuffer();
}

Task<Error> Encoder::Subscribe(std::uint16_t id, std::uint8_t qos, std::vector<std::string> filters) {
  b_.clear();
  const char q = static_cast<char>(qos);
  // Every filter is followed by the same requested QoS byte.
  catPacket(b_, 0x82, [&](auto& s) {
    s.Int(id);
    for (const auto& f : filters) {
      s.String(f);
      s.Byte(std::string_view(&q, 1));
    }
  });
  return WriteBuffer();
}

Task<Error> Encoder::Suback(std::uint16_t id, std::string codes) {
  b_.clear();
  catSuback(b_, id, codes);
  return WriteBuffer();
}

Task<Error> Encoder::Unsuback(std::uint16_t id) {
  b_.clear();
  catUnsuback(b_, id);
  return WriteBuffer();
}

Task<Error> Encoder::Ping() {
  // Ping, Pong and Disconnect are two bytes each, the second a zero remaining length.
  b_.assign({'\xC0', '\x00'});
  return WriteBuffer();
}

Task<Error> Encoder::Pong() {
  b_.assign({'\xD0', '\x00'});
  return WriteBuffer();
}

Task<Error> Encoder::Disconnect() {
  b_.assign({'\xE0', '\x00'});
  return WriteBuffer();
}

Task<Error> Connect(Stream& conn, Config cfg) {
  Encoder enc(conn);
  if (auto e = co_await enc.Connect(cfg)) co_return e;
  // A fresh Decoder on the same stream, with the default limit kMaxRemaining.
  Decoder dec(conn);
  auto p = co_await dec.Decode();
  if (!p) co_return p.error();
  co_return p->Type == CONNACK ? Error{} : ErrMalformed;
}

}  // namespace hya::mqttio
