// A stream that passes every operation on to the stream it wraps; a wrapper
// derives from it and overrides only what it changes (counting, buffering,
// injected faults, a handshake's settings).
#pragma once

#include "async/stream.hpp"

namespace hya {

class ForwardingStream : public Stream {
 public:
  explicit ForwardingStream(StreamPtr s) : s_(std::move(s)) {}

  Task<Result<std::size_t>> Read(asio::mutable_buffer into) override { return s_->Read(into); }
  Result<std::size_t> TryRead(asio::mutable_buffer into) override { return s_->TryRead(into); }
  Task<Result<std::size_t>> Write(asio::const_buffer data) override { return s_->Write(data); }
  Task<Result<std::size_t>> WriteV(std::span<const asio::const_buffer> pieces) override { return s_->WriteV(pieces); }
  Result<std::size_t> TryWriteV(std::span<const asio::const_buffer> pieces) override { return s_->TryWriteV(pieces); }
  Error Close() override { return s_->Close(); }
  void SetReadDeadline(Clock::time_point t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(Clock::time_point t) override { s_->SetWriteDeadline(t); }
  Address LocalAddr() const override { return s_->LocalAddr(); }
  Address RemoteAddr() const override { return s_->RemoteAddr(); }

  const StreamPtr& Underlying() const { return s_; }

 protected:
  StreamPtr s_;
};

}  // namespace hya
