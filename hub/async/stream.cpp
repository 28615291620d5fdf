#include "async/stream.hpp"

namespace hya {

Task<Error> ReadFull(Stream& r, asio::mutable_buffer into) {
  std::size_t got = 0;
  while (into.size() > 0) {
    auto n = co_await r.Read(into);
    if (!n) co_return got > 0 && n.error() == ErrEof ? ErrUnexpectedEof : n.error();
    into += *n;
    got += *n;
  }
  co_return Error{};
}

}  // namespace hya
