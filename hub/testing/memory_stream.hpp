// Test support: a stream that serves a given input and records what is written.
// A write that does not wait takes at most takeNow bytes in all (none by default);
// with failWrites set, every write fails with it. Closing only counts.
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "async/stream.hpp"

namespace hya::testing {

class MemoryStream final : public Stream {
 public:
  struct Options {
    std::size_t chunk = std::numeric_limits<std::size_t>::max();  // most bytes one read returns
    bool repeat = false;          // serve the input again and again
    bool recordWrites = true;     // keep each write call in writes
  };
  explicit MemoryStream(std::string input = {}) : MemoryStream(std::move(input), Options{}) {}
  MemoryStream(std::string input, Options opt) : input_(std::move(input)), opt_(opt) {}

  Task<Result<std::size_t>> Read(asio::mutable_buffer into) override {
    ++reads;
    if (pos_ == input_.size()) co_return std::unexpected(ErrEof);
    std::size_t n = std::min({into.size(), input_.size() - pos_, opt_.chunk});
    std::memcpy(into.data(), input_.data() + pos_, n);
    pos_ += n;
    if (opt_.repeat && pos_ == input_.size()) pos_ = 0;
    co_return n;
  }
  Task<Result<std::size_t>> Write(asio::const_buffer data) override {
    if (failWrites) co_return std::unexpected(failWrites);
    if (opt_.recordWrites) writes.emplace_back(static_cast<const char*>(data.data()), data.size());
    co_return data.size();
  }
  Result<std::size_t> TryWriteV(std::span<const asio::const_buffer> pieces) override {
    if (failWrites) return std::unexpected(failWrites);
    std::string taken;
    for (const auto& p : pieces) {
      const std::size_t n = std::min(p.size(), takeNow - taken.size());
      taken.append(static_cast<const char*>(p.data()), n);
    }
    takeNow -= taken.size();
    if (!taken.empty() && opt_.recordWrites) writes.push_back(taken);
    return taken.size();
  }
  Error Close() override {
    ++closes;
    return {};
  }
  void SetReadDeadline(Clock::time_point) override {}
  void SetWriteDeadline(Clock::time_point) override {}
  Address LocalAddr() const override { return {"memory", "local"}; }
  Address RemoteAddr() const override { return {"memory", "remote"}; }

  // Everything written, in order.
  std::string Written() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }

  std::vector<std::string> writes;
  int reads = 0;
  int closes = 0;
  std::size_t takeNow = 0;
  Error failWrites;

 private:
  std::string input_;
  std::size_t pos_ = 0;
  Options opt_;
};

}  // namespace hya::testing
