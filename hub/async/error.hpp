// Errors are values: a null Error means success. A component's fixed errors are
// created once and compared by identity; Wrap adds context in front of the text
// while keeping the inner error reachable for Is.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace hya {

class Error {
 public:
  Error() = default;

  // A new error, distinct from every other; fixed errors are made with it once.
  static Error New(std::string text);
  // The error of a failed system call: "<what>: <strerror(code)>".
  static Error Errno(std::string_view what, int code);

  // "prefix: <this text>", with this error as the inner one.
  Error Wrap(std::string_view prefix) const;

  const std::string& Text() const;
  explicit operator bool() const { return rep_ != nullptr; }

  // True when this error or one of its inner errors is target.
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> inner;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;

// The end of a stream: the reader got everything there was.
inline const Error ErrEof = Error::New("EOF");
// A stream that ended part way through something that had to be read whole.
inline const Error ErrUnexpectedEof = Error::New("unexpected EOF");
// A read or write deadline passed.
inline const Error ErrTimeout = Error::New("i/o timeout");
// An operation on a stream or listener that was closed.
inline const Error ErrClosed = Error::New("use of closed network connection");

}  // namespace hya

template <>
struct fmt::formatter<hya::Error> : fmt::formatter<std::string_view> {
  auto format(const hya::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Text()) : "<nil>", ctx);
  }
};
