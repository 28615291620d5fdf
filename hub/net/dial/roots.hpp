// The dialer's built-in root certificates, as one PEM text.
#pragma once

#include <string_view>

namespace hya::dial {

extern const std::string_view kDefaultRootCAs;

}  // namespace hya::dial
