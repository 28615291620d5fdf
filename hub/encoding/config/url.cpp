/*
 * Parses URL text as a URI reference with Boost.URL into a shared, immutable url, and fills in the
 * port when it is missing or empty. DecodeJson accepts only strings and goes through Parse.
 */
#include "encoding/config/url.hpp"

#include <boost/url/parse.hpp>

#include "encoding/json/json.hpp"

namespace hya::config {

Result<URL> URL::Parse(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return std::unexpected(Error::New(fmt::format("parse \"{}\": {}", text, parsed.error().message())));
  auto u = std::make_shared<boost::urls::url>(*parsed);
  // An empty port, as in "host:", also gets the default. A relative reference has an empty scheme
  // and so gets 443.
  if (!u->has_port() || u->port().empty()) {
    std::string_view scheme = u->scheme();
    u->set_port_number(scheme.size() > 3 && json::EqualFold(scheme.substr(0, 4), "sock") ? 1080 : 443);
  }
  URL out;
  out.url_ = std::move(u);
  return out;
}

// A default-constructed URL prints as the empty string.
std::string URL::String() const { return url_ ? std::string(url_->buffer()) : std::string(); }

Error URL::DecodeJson(const boost::json::value& v) {
  if (!v.is_string()) return ErrInvalidURL;
  auto parsed = Parse(v.get_string());
  if (!parsed) return parsed.error();
  *this = std::move(*parsed);
  return {};
}

std::string URL::EncodeJson() const {
  std::string out;
  json::AppendString(out, String());
  return out;
}

}  // namespace hya::config
