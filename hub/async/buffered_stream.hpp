// A stream whose reads are served from a buffer filled by large reads of the
// underlying stream: small reads (a packet header, its length bytes) cost no
// system call each. Everything else passes through.
//
// An idle connection holds no buffer. The buffer is taken from a process-wide
// pool only when data is there: before a fill the reader first waits with a
// read of zero bytes, which a socket answers once it is readable without
// consuming anything (the in-process pipe once a writer offers bytes). A buffer
// that a fill left part empty goes back to the pool as soon as it is drained,
// since the next fill would wait; one that a fill filled is kept, because more
// data is likely waiting. A stream that answers a zero-byte read at once costs
// nothing more than before: its fill then waits holding the buffer.
#pragma once

#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "async/forwarding_stream.hpp"

namespace hya {

namespace detail {

// Read buffers of one size, kept for reuse; at most kSpare are kept idle.
class ReadBufferPool {
 public:
  static constexpr std::size_t kSize = 16 * 1024;
  static constexpr std::size_t kSpare = 32;
  using Buffer = std::unique_ptr<char[]>;

  static ReadBufferPool& Default() {
    static auto* pool = new ReadBufferPool();  // never destroyed: readers may outlive statics
    return *pool;
  }
  Buffer Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        Buffer b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return Buffer(new char[kSize]);
  }
  void Give(Buffer b) {
    std::lock_guard lock(mu_);
    if (free_.size() < kSpare) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<Buffer> free_;
};

}  // namespace detail

class BufferedReader final : public ForwardingStream {
 public:
  explicit BufferedReader(StreamPtr s) : ForwardingStream(std::move(s)) {}
  ~BufferedReader() override { Release(); }

  Task<Result<std::size_t>> Read(asio::mutable_buffer into) override {
    constexpr std::size_t size = detail::ReadBufferPool::kSize;
    if (begin_ == end_) {
      if (into.size() >= size) co_return co_await s_->Read(into);
      if (!buf_) {
        auto ready = co_await s_->Read(asio::mutable_buffer());
        if (!ready) co_return ready;
        buf_ = detail::ReadBufferPool::Default().Take();
      }
      auto n = co_await s_->Read(asio::buffer(buf_.get(), size));
      if (!n) {
        Release();
        co_return n;
      }
      begin_ = 0;
      end_ = *n;
      keep_ = *n == size;
    }
    const std::size_t n = std::min(into.size(), end_ - begin_);
    std::memcpy(into.data(), buf_.get() + begin_, n);
    begin_ += n;
    if (begin_ == end_ && !keep_) Release();
    co_return n;
  }

  // Returns once the stream has something to read (data, its end or an error;
  // only a failure of the wait itself is returned), consuming nothing; at once
  // when a buffer is held (TryFill then fills it, or gives back an empty one).
  // A reader that waits here between packets and then fills with TryFill keeps
  // neither a buffer nor the frames of whatever decodes on top: the wait is the
  // stream's own, with no frame of this reader's.
  Task<Result<std::size_t>> WaitReadable() {
    if (buf_) return Completed(0);
    return s_->Read(asio::mutable_buffer());
  }

  // Fills an empty buffer with what the stream has now, without waiting: false
  // when nothing could be read so (the stream's end or failure is returned).
  // True at once when bytes are buffered.
  Result<bool> TryFill() {
    if (begin_ != end_) return true;
    if (!buf_) buf_ = detail::ReadBufferPool::Default().Take();
    auto n = s_->TryRead(asio::buffer(buf_.get(), detail::ReadBufferPool::kSize));
    if (!n || *n == 0) {
      Release();
      if (!n) return std::unexpected(n.error());
      return false;
    }
    begin_ = 0;
    end_ = *n;
    keep_ = *n == detail::ReadBufferPool::kSize;
    return true;
  }

  // The bytes read ahead and not consumed yet, for a reader that takes whole
  // records straight from the buffer; valid until the next call.
  std::string_view Buffered() const { return buf_ ? std::string_view(buf_.get() + begin_, end_ - begin_) : std::string_view(); }
  // Consumes n of the buffered bytes, as a Read of them would.
  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_ && !keep_) Release();
  }

  // Whether a buffer is held now (for tests and measurements).
  bool HoldsBuffer() const { return static_cast<bool>(buf_); }

 private:
  void Release() {
    begin_ = end_ = 0;
    if (buf_) detail::ReadBufferPool::Default().Give(std::move(buf_));
  }

  detail::ReadBufferPool::Buffer buf_;
  std::size_t begin_ = 0, end_ = 0;
  bool keep_ = false;  // the last fill filled the buffer
};

}  // namespace hya
