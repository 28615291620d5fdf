/*
 * Defaults and helpers built only on a stream's Read and Write: a piece-by-piece gathering write,
 * non-waiting operations that report 0, a finished task, an exact-length read and a copy loop.
 */
#include "async/stream.hpp"

#include <array>

namespace hya {

Task<Result<std::size_t>> Stream::WriteV(std::span<const asio::const_buffer> pieces) {
  std::size_t written = 0;
  for (const auto& piece : pieces) {
    auto n = co_await Write(piece);
    // The first failure ends the write, and the bytes already written are not reported.
    if (!n) co_return n;
    written += *n;
  }
  co_return written;
}

Result<std::size_t> Stream::TryRead(asio::mutable_buffer) { return 0; }

Result<std::size_t> Stream::TryWriteV(std::span<const asio::const_buffer>) { return 0; }

Task<Result<std::size_t>> Completed(Result<std::size_t> r) { co_return r; }

Task<Error> ReadFull(Stream& r, asio::mutable_buffer into) {
  std::size_t got = 0;
  while (into.size() > 0) {
    auto n = co_await r.Read(into);
    // Asked for 4 bytes, a read of 2 followed by ErrEof gives ErrUnexpectedEof; ErrEof on the
    // first read comes back unchanged.
    if (!n) co_return got > 0 && n.error() == ErrEof ? ErrUnexpectedEof : n.error();
    into += *n;
    got += *n;
  }
  co_return Error{};
}

Task<Error> Copy(Stream& to, Stream& from) {
  std::array<char, 32 * 1024> buf;
  for (;;) {
    auto n = co_await from.Read(asio::buffer(buf));
    if (!n) co_return n.error() == ErrEof ? Error{} : n.error();
    if (auto w = co_await to.Write(asio::buffer(buf.data(), *n)); !w) co_return w.error();
  }
}

}  // namespace hya
