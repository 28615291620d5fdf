// A stream whose reads are served from a buffer filled by large reads of the
// underlying stream: small reads (a packet header, its length bytes) cost no
// system call each. Everything else passes through.
#pragma once

#include <cstring>
#include <vector>

#include "async/stream.hpp"

namespace hya {

class BufferedReader final : public Stream {
 public:
  explicit BufferedReader(StreamPtr s, std::size_t size = 16 * 1024) : s_(std::move(s)), buf_(size) {}

  Task<Result<std::size_t>> Read(asio::mutable_buffer into) override {
    if (begin_ == end_) {
      if (into.size() >= buf_.size()) co_return co_await s_->Read(into);
      auto n = co_await s_->Read(asio::buffer(buf_));
      if (!n) co_return n;
      begin_ = 0;
      end_ = *n;
    }
    const std::size_t n = std::min(into.size(), end_ - begin_);
    std::memcpy(into.data(), buf_.data() + begin_, n);
    begin_ += n;
    co_return n;
  }
  Task<Result<std::size_t>> Write(asio::const_buffer data) override { return s_->Write(data); }
  Error Close() override { return s_->Close(); }
  void SetReadDeadline(Clock::time_point t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(Clock::time_point t) override { s_->SetWriteDeadline(t); }
  Address LocalAddr() const override { return s_->LocalAddr(); }
  Address RemoteAddr() const override { return s_->RemoteAddr(); }

 private:
  StreamPtr s_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
};

}  // namespace hya
