// Errors are values: a null Error means success. A component's fixed errors are
// created once and compared by identity; Wrap adds context in front of the text
// while keeping the inner error reachable for Is. Both Error and Result are
// [[nodiscard]]: a result is handled, or dropped with a visible (void) and a reason.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace hya {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error, distinct from every other; fixed errors are made with it once.
  static Error New(std::string text);
  // A new error with a text of its own that also Is kind (a component's form of a
  // toolkit error, such as a closed in-process pipe being a closed stream).
  static Error New(std::string text, const Error& kind);
  // The error of a failed system call: "<what>: <strerror(code)>".
  static Error Errno(std::string_view what, int code);
  // An error of the platform layer: a Windows system error code and its text.
  static Error System(std::uint32_t code, std::string text);

  // The Windows system error code of a platform error, 0 for every other error
  // (a wrapped platform error keeps its code).
  std::uint32_t Code() const;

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
    std::uint32_t code = 0;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A value or the error that prevented it.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

// The end of a stream: the reader got everything there was.
inline const Error ErrEof = Error::New("EOF");
// A stream that ended part way through something that had to be read whole.
inline const Error ErrUnexpectedEof = Error::New("unexpected EOF");
// A read or write deadline passed.
inline const Error ErrTimeout = Error::New("i/o timeout");
// An operation on a stream or listener that was closed: every stream's and
// listener's closed error Is this one.
inline const Error ErrClosed = Error::New("use of closed network connection");

}  // namespace hya

template <>
struct fmt::formatter<hya::Error> : fmt::formatter<std::string_view> {
  auto format(const hya::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Text()) : "<nil>", ctx);
  }
};
