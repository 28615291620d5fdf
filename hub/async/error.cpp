/*
 * Builds the shared, immutable Rep behind each Error. New gives a fresh identity; the kind form
 * and Wrap link the given error as inner and copy its code; System sets a code of its own. Is
 * walks the inner links comparing pointers, so identity, not text, decides a match.
 */
#include "async/error.hpp"

#include <cstring>

namespace hya {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr}));
}

Error Error::Errno(std::string_view what, int code) {
  return New(fmt::format("{}: {}", what, std::strerror(code)));
}

Error Error::New(std::string text, const Error& kind) {
  // The kind's code is copied, so a component's form of a platform error keeps its code.
  return Error(std::make_shared<const Rep>(Rep{std::move(text), kind.rep_, kind.Code()}));
}

Error Error::System(std::uint32_t code, std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr, code}));
}

Error Error::Wrap(std::string_view prefix) const {
  return Error(std::make_shared<const Rep>(Rep{fmt::format("{}: {}", prefix, Text()), rep_, Code()}));
}

std::uint32_t Error::Code() const { return rep_ ? rep_->code : 0; }

const std::string& Error::Text() const {
  static const std::string none;
  return rep_ ? rep_->text : none;
}

bool Error::Is(const Error& target) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->inner.get()) {
    if (r == target.rep_.get()) return true;
  }
  // Reached on no match: a null error Is a null target, while a non-null error never Is null.
  return !rep_ && !target.rep_;
}

}  // namespace hya
