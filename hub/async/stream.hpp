// One interface for every byte stream the hub speaks over: TCP, TLS, Unix
// sockets standing in for named pipes, and the in-process pipe network.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/buffer.hpp>

#include "async/context.hpp"
#include "async/error.hpp"
#include "async/runtime.hpp"

namespace hya {

// Where a stream ends: a network type ("pipe", "in", "tcp", ...) and the address text.
struct Address {
  std::string network;
  std::string text;
  friend bool operator==(const Address&, const Address&) = default;
};

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte; ErrEof at the end of the stream, ErrTimeout past
  // the read deadline, ErrClosed after Close.
  virtual Task<Result<std::size_t>> Read(asio::mutable_buffer into) = 0;
  // Reads what is there now, without waiting: the bytes read, 0 when a read
  // would have to wait; ErrEof, ErrClosed as Read. A stream that cannot read
  // without a task reads nothing here (the default).
  virtual Result<std::size_t> TryRead(asio::mutable_buffer into);
  // Writes all of data or fails; ErrTimeout past the write deadline.
  virtual Task<Result<std::size_t>> Write(asio::const_buffer data) = 0;
  // Writes the pieces in order as one Write of them all would; a stream that can
  // gathers them into few system calls. The pieces, and what they point to,
  // stay alive until the write ends. By default each piece is written in turn.
  virtual Task<Result<std::size_t>> WriteV(std::span<const asio::const_buffer> pieces);
  // Writes, in order, as much of the pieces as the stream takes now, without
  // waiting: the bytes written, 0 when a write would have to wait. A stream that
  // cannot write without a task writes nothing here (the default).
  virtual Result<std::size_t> TryWriteV(std::span<const asio::const_buffer> pieces);
  // Ends the stream; pending reads and writes fail. Closing twice is harmless.
  virtual Error Close() = 0;

  // A deadline is a point in time; Clock::time_point{} means none. A new
  // deadline applies to operations already waiting.
  virtual void SetReadDeadline(Clock::time_point t) = 0;
  virtual void SetWriteDeadline(Clock::time_point t) = 0;
  void SetDeadline(Clock::time_point t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  virtual Address LocalAddr() const = 0;
  virtual Address RemoteAddr() const = 0;
};

using StreamPtr = std::shared_ptr<Stream>;

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; ErrClosed once the listener is closed.
  virtual Task<Result<StreamPtr>> Accept() = 0;
  virtual Error Close() = 0;
  virtual Address Addr() const = 0;
};

using ListenerPtr = std::shared_ptr<Listener>;

// A read or write that is over before it is awaited: its result, as the task
// that a stream's operation returns.
Task<Result<std::size_t>> Completed(Result<std::size_t> r);

// Reads exactly into.size() bytes: the first read's error unchanged, ErrUnexpectedEof
// when the stream ends part way.
Task<Error> ReadFull(Stream& r, asio::mutable_buffer into);

// Copies from `from` to `to` until reading ends (no error at the end of the
// stream) or writing fails; returns the error that stopped it.
Task<Error> Copy(Stream& to, Stream& from);

}  // namespace hya
