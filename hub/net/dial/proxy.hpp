// Client handshakes that ask a proxy for a tunnel to a destination: SOCKS4
// (with SOCKS4a names), SOCKS5 with username/password authentication, and
// HTTP CONNECT with Basic proxy authentication. Each writes and reads the
// proxy connection directly, sets no deadline, and on success leaves the
// connection at the first byte of the tunnel. The destination is "host:port"
// (an IPv6 host in brackets); the proxy URL's user information, when it has
// any, supplies the credentials.
#pragma once

#include <string_view>

#include "async/stream.hpp"
#include "encoding/config/url.hpp"

namespace hya::dial {

inline const Error ErrSocks5Version = Error::New("socks5 is not the version");
inline const Error ErrSocks5Method = Error::New("unexpected authentication method");
inline const Error ErrSocks5AddrType = Error::New("unsupported local addr");

// Schemes "socks4" and "socks4a": an IPv4 destination (also IPv4-mapped IPv6)
// goes as 4 address bytes, any other host as text after the user id.
Task<Error> sock4Proxy(Stream& conn, config::URL proxy, std::string dest);
// Schemes "socks", "socks5" and "socks5h": offers "no authentication" and
// "username/password" in every greeting.
Task<Error> sock5Proxy(Stream& conn, config::URL proxy, std::string dest);
// Schemes "http" and "https" (the proxy is spoken to in plain text): only an
// answer that begins "HTTP/1.1 200 " opens the tunnel.
Task<Error> httpsProxy(Stream& conn, config::URL proxy, std::string dest);

}  // namespace hya::dial
