/*
 * Writes and checks the benchmark payload: a 32-byte header holding the stamp and a check over it,
 * then bytes copied from one shared pattern at the same offsets. Because the offsets match, the
 * reader can compare the rest position by position.
 */
#include "payload.hpp"

#include <cstddef>
#include <cstring>

namespace mqttload {
namespace {

constexpr std::uint32_t kMagic = 0x484C4231;  // "HLB1"

struct Header {
  std::uint32_t magic, run, publisher, seq;
  std::int64_t sentNs;
  std::uint32_t size, check;
};
// Four 32-bit fields, the 64-bit time at offset 16 and two more 32-bit fields fill exactly 32
// bytes with no padding.
static_assert(sizeof(Header) == kStampSize);

std::uint32_t checkOf(const Header& h) {  // FNV-1a over every field before the check
  std::uint32_t x = 2166136261u;
  const auto* p = reinterpret_cast<const unsigned char*>(&h);
  for (std::size_t i = 0; i < offsetof(Header, check); ++i) x = (x ^ p[i]) * 16777619u;
  return x;
}

const std::string& pattern() {
  static const std::string p = [] {
    std::string s(kMaxPayload, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return s;
  }();
  return p;
}

}  // namespace

void AppendPayload(std::string& out, const Stamp& s, std::size_t size) {
  Header h{kMagic, s.run, s.publisher, s.seq, s.sentNs, static_cast<std::uint32_t>(size), 0};
  h.check = checkOf(h);
  out.append(reinterpret_cast<const char*>(&h), sizeof h);
  out.append(pattern(), kStampSize, size - kStampSize);
}

Reading ReadPayload(std::string_view payload, std::uint32_t run, std::size_t expectedSize) {
  Header h;
  if (payload.size() < sizeof h) return {Verdict::kForeign, {}};
  std::memcpy(&h, payload.data(), sizeof h);
  if (h.magic != kMagic || h.run != run) return {Verdict::kForeign, {}};
  // Past the foreign checks, the stamp is kept even for an invalid message, so the ledger can name
  // its publisher and seq.
  Reading r{Verdict::kInvalid, {h.run, h.publisher, h.seq, h.sentNs}};
  // The size checks come before memcmp, so the compared length matches the payload.
  if (h.check != checkOf(h) || h.size != expectedSize || payload.size() != expectedSize) return r;
  if (std::memcmp(payload.data() + kStampSize, pattern().data() + kStampSize, expectedSize - kStampSize) != 0) return r;
  r.verdict = Verdict::kOk;
  return r;
}

}  // namespace mqttload
