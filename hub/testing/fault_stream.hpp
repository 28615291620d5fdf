// Test support: faults injected into a real stream, as Beast's fail_count does.
// The Nth read or write (counted from 1) fails with ErrInjected, or a write
// stops part-way: it writes some bytes of its data and then fails. Everything
// else passes through to the wrapped stream. FaultListener hands out each
// accepted stream wrapped with the faults chosen for it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "async/forwarding_stream.hpp"

namespace hya::testing {

inline const Error ErrInjected = Error::New("testing: injected fault");

struct Faults {
  int failRead = 0;   // the read that fails; 0 = none
  int failWrite = 0;  // the write that fails; 0 = none
  // With failWrite: how many bytes of its data that write passes on before failing.
  std::size_t writeBeforeFailing = 0;
};

class FaultStream final : public ForwardingStream {
 public:
  FaultStream(StreamPtr s, Faults f) : ForwardingStream(std::move(s)), f_(f) {}

  Task<Result<std::size_t>> Read(asio::mutable_buffer into) override {
    if (++reads_ == f_.failRead) co_return std::unexpected(ErrInjected);
    co_return co_await s_->Read(into);
  }
  // A read that does not wait counts once it reads something, or when it is the failing one.
  Result<std::size_t> TryRead(asio::mutable_buffer into) override {
    if (reads_ + 1 == f_.failRead) {
      ++reads_;
      return std::unexpected(ErrInjected);
    }
    auto n = s_->TryRead(into);
    if (n && *n > 0) ++reads_;
    return n;
  }
  Task<Result<std::size_t>> Write(asio::const_buffer data) override {
    if (++writes_ != f_.failWrite) co_return co_await s_->Write(data);
    const std::size_t part = std::min(f_.writeBeforeFailing, data.size());
    if (part > 0) {
      auto n = co_await s_->Write(asio::buffer(data.data(), part));
      if (!n) co_return n;
    }
    co_return std::unexpected(ErrInjected);
  }
  // A gathering write counts as one write; when it is the failing one, its first
  // writeBeforeFailing bytes pass.
  Task<Result<std::size_t>> WriteV(std::span<const asio::const_buffer> pieces) override {
    if (writes_ + 1 != f_.failWrite) {
      ++writes_;
      co_return co_await s_->WriteV(pieces);
    }
    std::string joined;
    for (const auto& p : pieces) joined.append(static_cast<const char*>(p.data()), p.size());
    co_return co_await Write(asio::buffer(joined));
  }

  // A write that does not wait counts once it passes bytes; when it is the
  // failing one, its first writeBeforeFailing bytes go as far as the stream takes them.
  Result<std::size_t> TryWriteV(std::span<const asio::const_buffer> pieces) override {
    if (writes_ + 1 != f_.failWrite) {
      auto n = s_->TryWriteV(pieces);
      if (n && *n > 0) ++writes_;
      return n;
    }
    ++writes_;
    std::string joined;
    for (const auto& p : pieces) joined.append(static_cast<const char*>(p.data()), p.size());
    joined.resize(std::min(f_.writeBeforeFailing, joined.size()));
    if (!joined.empty()) {
      const asio::const_buffer part = asio::buffer(joined);
      auto n = s_->TryWriteV({&part, 1});
      if (!n) return n;
    }
    return std::unexpected(ErrInjected);
  }

 private:
  Faults f_;
  std::atomic<int> reads_ = 0, writes_ = 0;
};

class FaultListener final : public Listener {
 public:
  // faultsFor(n) gives the faults of the nth accepted stream (from 1).
  FaultListener(ListenerPtr l, std::function<Faults(int)> faultsFor) : l_(std::move(l)), for_(std::move(faultsFor)) {}

  Task<Result<StreamPtr>> Accept() override {
    auto s = co_await l_->Accept();
    if (!s) co_return s;
    co_return StreamPtr(std::make_shared<FaultStream>(*s, for_(++accepted_)));
  }
  Error Close() override { return l_->Close(); }
  Address Addr() const override { return l_->Addr(); }

 private:
  ListenerPtr l_;
  std::function<Faults(int)> for_;
  std::atomic<int> accepted_ = 0;
};

}  // namespace hya::testing
