// The body of every benchmark message: a 32-byte stamp (run, publisher,
// sequence number, send time, size, a check over those) and a fixed pattern,
// so that a receiver can tell a lost, repeated, reordered or damaged message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mqttload {

inline constexpr std::size_t kStampSize = 32;
inline constexpr std::size_t kMaxPayload = 256 * 1024;

struct Stamp {
  std::uint32_t run = 0;
  std::uint32_t publisher = 0;
  std::uint32_t seq = 0;
  std::int64_t sentNs = 0;  // CLOCK_MONOTONIC
};

// Appends a payload of size bytes (kStampSize <= size <= kMaxPayload).
void AppendPayload(std::string& out, const Stamp& s, std::size_t size);

enum class Verdict { kOk, kForeign, kInvalid };

struct Reading {
  Verdict verdict = Verdict::kInvalid;
  Stamp stamp;
};

// kForeign: not a message of this run; kInvalid: ours, but its size or content is wrong.
Reading ReadPayload(std::string_view payload, std::uint32_t run, std::size_t expectedSize);

}  // namespace mqttload
