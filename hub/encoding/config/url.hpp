// URL: a parsed URL whose port is always set (1080 for "sock..." schemes longer
// than three characters, else 443, when the text names none).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include <boost/url/url.hpp>

#include "async/error.hpp"

namespace hya::config {

inline const Error ErrInvalidURL = Error::New("invalid URL");

class URL {
 public:
  URL() = default;
  // Parses text and fills in the default port.
  static Result<URL> Parse(std::string_view text);

  bool Empty() const { return !url_; }
  // The parsed URL; only for a URL that is not Empty.
  const boost::urls::url& Get() const { return *url_; }
  std::string String() const;

  Error DecodeJson(const boost::json::value& v);
  std::string EncodeJson() const;

 private:
  std::shared_ptr<const boost::urls::url> url_;
};

}  // namespace hya::config
