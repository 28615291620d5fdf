#include "net/dial/proxy.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "encoding/base64/base64.hpp"

namespace hya::dial {

namespace {

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// Splits "host:port" ("[v6]:port" for IPv6); the port must be a decimal number.
Result<HostPort> splitDestination(std::string_view dest) {
  std::string_view host, port;
  if (dest.starts_with('[')) {
    auto close = dest.find(']');
    if (close == std::string_view::npos || close + 1 >= dest.size() || dest[close + 1] != ':')
      return std::unexpected(Error::New(fmt::format("address {}: missing port in address", dest)));
    host = dest.substr(1, close - 1);
    port = dest.substr(close + 2);
  } else {
    auto colon = dest.rfind(':');
    if (colon == std::string_view::npos)
      return std::unexpected(Error::New(fmt::format("address {}: missing port in address", dest)));
    host = dest.substr(0, colon);
    port = dest.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 0xFFFF)
    return std::unexpected(Error::New(fmt::format("invalid port \"{}\" in destination \"{}\"", port, dest)));
  return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

void putPort(std::string& b, std::uint16_t port) {
  b.push_back(static_cast<char>(port >> 8));
  b.push_back(static_cast<char>(port & 0xFF));
}

// The address as IPv4 when it is one (an IPv4-mapped IPv6 address included).
std::optional<boost::asio::ip::address_v4> asIPv4(const boost::asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4();
  if (a.to_v6().is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return std::nullopt;
}

std::optional<boost::asio::ip::address> parseIP(const std::string& host) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return a;
}

Task<Error> writeAll(Stream& conn, const std::string& b) {
  auto n = co_await conn.Write(asio::buffer(b));
  co_return n ? Error{} : n.error();
}

std::string userName(const config::URL& u) { return u.Empty() ? std::string() : std::string(u.Get().user()); }
std::string password(const config::URL& u) { return u.Empty() ? std::string() : std::string(u.Get().password()); }
bool hasUserInfo(const config::URL& u) { return !u.Empty() && u.Get().has_userinfo(); }

}  // namespace

Task<Error> sock4Proxy(Stream& conn, config::URL proxy, std::string dest) {
  auto hp = splitDestination(dest);
  if (!hp) co_return hp.error();
  std::string req{4, 1};
  putPort(req, hp->port);
  const std::string user = userName(proxy);
  auto ip = parseIP(hp->host);
  auto v4 = ip ? asIPv4(*ip) : std::nullopt;
  if (v4) {
    auto bytes = v4->to_bytes();
    req.append(bytes.begin(), bytes.end());
    req += user;
    req.push_back(0);
  } else {
    req.append({0, 0, 0, 1});
    req += user;
    req.push_back(0);
    req += hp->host;
    req.push_back(0);
  }
  if (Error e = co_await writeAll(conn, req)) co_return e;
  std::array<unsigned char, 8> reply{};
  if (Error e = co_await ReadFull(conn, asio::buffer(reply))) co_return e;
  if (reply[1] != 90) co_return Error::New(fmt::format("socks4: request rejected with code {}", reply[1]));
  co_return Error{};
}

Task<Error> sock5Proxy(Stream& conn, config::URL proxy, std::string dest) {
  const std::string greeting{5, 2, 0, 2};
  if (Error e = co_await writeAll(conn, greeting)) co_return e;
  std::array<unsigned char, 2> chosen{};
  if (Error e = co_await ReadFull(conn, asio::buffer(chosen))) co_return e;
  if (chosen[0] != 5) co_return ErrSocks5Version;
  if (chosen[1] == 2) {
    const std::string user = userName(proxy), pass = password(proxy);
    // One length byte each: a longer text cannot be sent as it is.
    if (user.size() > 255 || pass.size() > 255) co_return Error::New("socks5: user name or password too long");
    std::string auth{1};
    auth.push_back(static_cast<char>(user.size()));
    auth += user;
    auth.push_back(static_cast<char>(pass.size()));
    auth += pass;
    if (Error e = co_await writeAll(conn, auth)) co_return e;
    std::array<unsigned char, 2> status{};
    if (Error e = co_await ReadFull(conn, asio::buffer(status))) co_return e;
    if (status[1] != 0) co_return Error::New(fmt::format("socks5: authentication failed with status {}", status[1]));
  } else if (chosen[1] != 0) {
    co_return ErrSocks5Method;
  }

  auto hp = splitDestination(dest);
  if (!hp) co_return hp.error();
  std::string req{5, 1, 0};
  auto ip = parseIP(hp->host);
  if (auto v4 = ip ? asIPv4(*ip) : std::nullopt) {
    req.push_back(1);
    auto bytes = v4->to_bytes();
    req.append(bytes.begin(), bytes.end());
  } else if (ip) {
    req.push_back(4);
    auto bytes = ip->to_v6().to_bytes();
    req.append(bytes.begin(), bytes.end());
  } else {
    if (hp->host.size() > 255) co_return Error::New("socks5: destination name too long");
    req.push_back(3);
    req.push_back(static_cast<char>(hp->host.size()));
    req += hp->host;
  }
  putPort(req, hp->port);
  if (Error e = co_await writeAll(conn, req)) co_return e;

  std::array<unsigned char, 4> head{};
  if (Error e = co_await ReadFull(conn, asio::buffer(head))) co_return e;
  if (head[1] != 0) co_return Error::New(fmt::format("socks5: connect refused with code {}", head[1]));
  std::size_t rest = 0;
  switch (head[3]) {
    case 1: rest = 4 + 2; break;
    case 4: rest = 16 + 2; break;
    case 3: {
      unsigned char len = 0;
      if (Error e = co_await ReadFull(conn, asio::buffer(&len, 1))) co_return e;
      rest = std::size_t{len} + 2;
      break;
    }
    default: co_return ErrSocks5AddrType;
  }
  std::array<char, 257> bound{};
  if (Error e = co_await ReadFull(conn, asio::buffer(bound.data(), rest))) co_return e;
  co_return Error{};
}

Task<Error> httpsProxy(Stream& conn, config::URL proxy, std::string dest) {
  std::string req = "CONNECT " + dest + " HTTP/1.1\r\nHost: " + dest;
  if (hasUserInfo(proxy))
    req += "\r\nProxy-Authorization: Basic " + base64::StdEncode(userName(proxy) + ":" + password(proxy));
  req += "\r\n\r\n";
  if (Error e = co_await writeAll(conn, req)) co_return e;

  std::array<char, 13> status{};
  if (Error e = co_await ReadFull(conn, asio::buffer(status))) co_return e;
  std::string_view got(status.data(), status.size());
  if (got != "HTTP/1.1 200 ") co_return Error::New(std::string(got));
  // The rest of the answer, through the empty line that ends its headers, one
  // byte at a time: whatever follows belongs to the tunnel.
  std::uint32_t last4 = 0;
  while (last4 != 0x0D0A0D0A) {
    char c = 0;
    if (Error e = co_await ReadFull(conn, asio::buffer(&c, 1))) co_return e;
    last4 = (last4 << 8) | static_cast<unsigned char>(c);
  }
  co_return Error{};
}

}  // namespace hya::dial
