/*
 * Parses configuration text with Boost.JSON's parser, set to allow comments and trailing commas
 * and limited to kMaxDepth. Also builds the type-mismatch message that the decoder returns.
 */
#include "encoding/json/reader.hpp"

#include <boost/json/parser.hpp>

namespace hya::json {

Result<bj::value> ParseConfig(std::string_view text, std::size_t* at) {
  bj::parse_options opt;
  opt.allow_comments = true;
  opt.allow_trailing_commas = true;
  opt.max_depth = kMaxDepth;
  bj::parser p(bj::storage_ptr(), opt);
  boost::system::error_code ec;
  std::size_t n = p.write(text.data(), text.size(), ec);
  // write returns the bytes consumed. For text that ends too soon the location is the end of the
  // text, so the reported column points past the last character.
  if (ec && at) *at = ec == bj::error::incomplete ? text.size() : n;
  if (ec == bj::error::incomplete) return std::unexpected(Error::New("json: unexpected end of JSON input"));
  if (ec) return std::unexpected(Error::New(fmt::format("json: {} at offset {}", ec.message(), n)));
  return p.release();
}

namespace {

// All three numeric kinds are reported as "number", so the message does not depend on how a
// literal was stored.
std::string_view KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
    case bj::kind::null: return "null";
  }
  return "value";
}

}  // namespace

Error TypeError(const bj::value& v, std::string_view field, std::string_view type) {
  return Error::New(fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(v), field, type));
}

}  // namespace hya::json
