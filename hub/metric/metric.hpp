// Meters in a registry: counters (Rate), operation and byte counters
// (ByteRate), counters bound to an error (Error) and value histograms (Value)
// with 30 decades of 18 linear bins. Each report resets what it shows.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/error.hpp"
#include "async/forwarding_stream.hpp"

namespace hya::metric {

// Tags as key, value, key, value...; only the values appear in a meter's id.
using Tags = std::initializer_list<std::string_view>;

// A counter; copies count into the same registered value. Counting never locks.
class Rate {
 public:
  Rate() = default;
  explicit Rate(std::atomic<std::uint64_t>* c) : c_(c) {}
  void Add(std::uint64_t n = 1) const { c_->fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Load() const { return c_->load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t>* c_ = nullptr;
};

struct ByteRate {
  Rate Count;
  Rate Bytes;
  void Add(std::size_t bytes) const {
    Count.Add();
    Bytes.Add(bytes);
  }
};

// What a report shows of a histogram: parallel lists of upper bounds and counts.
struct Histogram {
  std::uint64_t Count = 0;
  std::uint64_t NaN = 0;
  double Sum = 0;
  std::vector<double> LE;
  std::vector<std::uint64_t> Bin;
};

class Value {
 public:
  static constexpr int kDecades = 30;
  static constexpr int kSubBins = 18;

  void Record(double x);
  // The snapshot; the value starts over (decades that had samples stay allocated).
  Histogram Reset();
  // The upper bound of sub-bin j of decade i; j = -1 gives the decade's lower bound.
  static double Bound(int decade, int bin);

 private:
  std::mutex mu_;
  std::uint64_t count_ = 0, zero_ = 0, one_ = 0, inf_ = 0, nan_ = 0;
  double sum_ = 0;
  std::array<std::unique_ptr<std::array<std::uint64_t, kSubBins>>, kDecades> bin_;
};

class Registry {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  explicit Registry(WallClock now = std::chrono::system_clock::now);

  Rate NewRate(std::string_view name, Tags tags = {});
  ByteRate NewByteRate(std::string_view name, Tags tags = {});
  // The error carries message; the counter is registered as name + "/error".
  std::pair<Error, Rate> NewError(std::string_view name, std::string message, Tags tags = {});
  Value& NewValue(std::string_view name, Tags tags = {});

  // The report since the previous one, as indented JSON; counters and histograms start over.
  std::string Write();

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<std::atomic<std::uint64_t>>, std::less<>> rates_;
  std::map<std::string, std::unique_ptr<Value>, std::less<>> values_;
  WallClock now_;
  std::mutex previous_mu_;
  std::chrono::system_clock::time_point previous_;
};

// The meter id: name, then "/" and each tag value. An unpaired key stops the program.
std::string Id(std::string_view name, Tags tags);

// The process-wide registry and its shortcuts.
Registry& Default();
inline Rate NewRate(std::string_view name, Tags tags = {}) { return Default().NewRate(name, tags); }
inline ByteRate NewByteRate(std::string_view name, Tags tags = {}) { return Default().NewByteRate(name, tags); }
inline std::pair<Error, Rate> NewError(std::string_view name, std::string message, Tags tags = {}) {
  return Default().NewError(name, std::move(message), tags);
}
inline Value& NewValue(std::string_view name, Tags tags = {}) { return Default().NewValue(name, tags); }

// A bound as "%v" writes it: shortest text, exponent form below 1e-4 and from 1e6 on, "+Inf".
std::string FormatBound(double v);

// Streams that count what passes. Reader counts the bytes read on BR.
class Reader final : public ForwardingStream {
 public:
  Reader(StreamPtr r, ByteRate br) : ForwardingStream(std::move(r)), BR(br) {}
  Task<Result<std::size_t>> Read(asio::mutable_buffer into) override;
  Result<std::size_t> TryRead(asio::mutable_buffer into) override;
  ByteRate BR;

 private:
  Task<Result<std::size_t>> readCounted(asio::mutable_buffer into);
};

// Writer counts the bytes written on BR.
class Writer final : public ForwardingStream {
 public:
  Writer(StreamPtr w, ByteRate br) : ForwardingStream(std::move(w)), BR(br) {}
  Task<Result<std::size_t>> Write(asio::const_buffer data) override;
  Task<Result<std::size_t>> WriteV(std::span<const asio::const_buffer> pieces) override;
  Result<std::size_t> TryWriteV(std::span<const asio::const_buffer> pieces) override;
  ByteRate BR;
};

}  // namespace hya::metric
