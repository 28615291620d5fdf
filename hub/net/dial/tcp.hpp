// TCP connections for the dialer: name resolution, a local address to bind,
// keep-alive, and the dual-stack race of RFC 6555 (Happy Eyeballs): the
// addresses of the family that the resolver lists first are tried one after
// the other, and the other family's start in parallel once the first has had
// its fallback delay or has failed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "async/context.hpp"
#include "async/stream.hpp"

namespace hya::dial {

// Every failure to resolve a name Is this error.
inline const Error ErrLookup = Error::New("lookup failed");

struct TcpOptions {
  std::optional<asio::ip::tcp::endpoint> local;  // bound before connecting
  std::chrono::nanoseconds fallbackDelay{std::chrono::milliseconds(300)};
  std::chrono::nanoseconds keepAlive{std::chrono::seconds(15)};  // idle time and probe interval
};

// Splits "host:port" ("[v6]:port"); false when there is no port part.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);
// The address text of an endpoint: "1.2.3.4:5", "[::1]:5".
std::string EndpointText(const asio::ip::tcp::endpoint& ep);

// Resolves "host:port" (the port a number or a service name); passive: an
// empty host is the unspecified address (for binding) rather than this host.
// Failures Is ErrLookup.
Task<Result<std::vector<asio::ip::tcp::endpoint>>> Resolve(Context ctx, std::string address, bool passive = false);

// Connects to "host:port". ctx ends the dial ("operation was canceled");
// timeout ends it too, as a time-out ("i/o timeout"). The stream's addresses
// have the network "tcp".
Task<Result<StreamPtr>> DialTCP(Context ctx, Context timeout, std::string address, TcpOptions options);

}  // namespace hya::dial
