// The three proxy handshakes against scripted proxies: what they send, byte
// for byte, and how they take each kind of answer.
#include "net/dial/proxy.hpp"

#include <gtest/gtest.h>

#include "testing/memory_stream.hpp"

namespace hya::dial {
namespace {

using testing::MemoryStream;
using Handshake = Task<Error> (*)(Stream&, config::URL, std::string);

config::URL Url(const std::string& text) {
  auto u = config::URL::Parse(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : config::URL();
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

const std::string kName20 = "broker.example.test0";  // 20 characters
const std::string kGranted4 = Bytes({0, 90, 0, 0, 0, 0, 0, 0});
const std::string kSocks5Ok = Bytes({5, 0, 5, 0, 0, 1, 1, 2, 3, 4, 0, 80});  // method 0, granted, IPv4 bound

struct Case {
  const char* what;
  Handshake handshake;
  std::string proxy;
  std::string dest;
  std::string answer;   // what the proxy sends, all at once
  std::string request;  // every byte the handshake must write
  std::string error;    // the expected error text; empty for success
};

class Handshakes : public ::testing::TestWithParam<Case> {};

TEST_P(Handshakes, WriteExactlyTheseBytesAndTakeTheAnswer) {
  const Case& c = GetParam();
  for (std::size_t chunk : {std::size_t(1), std::size_t(1 << 16)}) {  // byte by byte, and whole
    MemoryStream conn(c.answer, {.chunk = chunk});
    Error err = RunSync(c.handshake(conn, Url(c.proxy), c.dest));
    EXPECT_EQ(conn.Written(), c.request) << c.what;
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, Handshakes,
    ::testing::Values(
        Case{"socks4 ipv4 with user", sock4Proxy, "socks4://u@proxy", "10.0.0.5:443", kGranted4,
             Bytes({4, 1, 0x01, 0xBB, 0x0A, 0, 0, 5, 'u', 0}), ""},
        Case{"socks4 ipv4-mapped ipv6 goes as ipv4", sock4Proxy, "socks4://proxy", "[::ffff:10.0.0.5]:443", kGranted4,
             Bytes({4, 1, 0x01, 0xBB, 0x0A, 0, 0, 5, 0}), ""},
        Case{"socks4a name", sock4Proxy, "socks4a://me@proxy", "broker.test:8883", kGranted4,
             Bytes({4, 1, 0x22, 0xB3, 0, 0, 0, 1, 'm', 'e', 0}) + "broker.test" + Bytes({0}), ""},
        Case{"socks4 refused", sock4Proxy, "socks4://proxy", "10.0.0.5:443", Bytes({0, 91, 0, 0, 0, 0, 0, 0}),
             Bytes({4, 1, 0x01, 0xBB, 0x0A, 0, 0, 5, 0}), "socks4: request rejected with code 91"},
        Case{"socks5 name of 20 characters", sock5Proxy, "socks5://proxy", kName20 + ":8883", kSocks5Ok,
             Bytes({5, 2, 0, 2}) + Bytes({5, 1, 0, 3, 20}) + kName20 + Bytes({0x22, 0xB3}), ""},
        Case{"socks5 ipv4 and a bound name", sock5Proxy, "socks5://proxy", "10.0.0.5:443",
             Bytes({5, 0, 5, 0, 0, 3, 2, 'h', 'i', 0, 1}), Bytes({5, 2, 0, 2, 5, 1, 0, 1, 10, 0, 0, 5, 1, 0xBB}), ""},
        Case{"socks5 ipv6", sock5Proxy, "socks5://proxy", "[2001:db8::1]:443", kSocks5Ok,
             Bytes({5, 2, 0, 2, 5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xBB}), ""},
        Case{"socks5 method 2 without user information", sock5Proxy, "socks5://proxy", "10.0.0.5:443",
             Bytes({5, 2, 1, 0, 5, 0, 0, 1, 1, 2, 3, 4, 0, 80}),
             Bytes({5, 2, 0, 2, 1, 0, 0, 5, 1, 0, 1, 10, 0, 0, 5, 1, 0xBB}), ""},
        Case{"socks5 method 2 with user information", sock5Proxy, "socks5://ab:c%40d@proxy", "10.0.0.5:443",
             Bytes({5, 2, 1, 0, 5, 0, 0, 1, 1, 2, 3, 4, 0, 80}),
             Bytes({5, 2, 0, 2, 1, 2, 'a', 'b', 3, 'c', '@', 'd', 5, 1, 0, 1, 10, 0, 0, 5, 1, 0xBB}), ""},
        Case{"socks5 authentication refused", sock5Proxy, "socks5://a:b@proxy", "10.0.0.5:443", Bytes({5, 2, 1, 1}),
             Bytes({5, 2, 0, 2, 1, 1, 'a', 1, 'b'}), "socks5: authentication failed with status 1"},
        Case{"socks5 wrong version", sock5Proxy, "socks5://proxy", "10.0.0.5:443", Bytes({4, 0}), Bytes({5, 2, 0, 2}),
             "socks5 is not the version"},
        Case{"socks5 no acceptable method", sock5Proxy, "socks5://proxy", "10.0.0.5:443", Bytes({5, 0xFF}),
             Bytes({5, 2, 0, 2}), "unexpected authentication method"},
        Case{"socks5 connect refused", sock5Proxy, "socks5://proxy", "10.0.0.5:443", Bytes({5, 0, 5, 5, 0, 1}),
             Bytes({5, 2, 0, 2, 5, 1, 0, 1, 10, 0, 0, 5, 1, 0xBB}), "socks5: connect refused with code 5"},
        Case{"socks5 unknown bound address type", sock5Proxy, "socks5://proxy", "10.0.0.5:443", Bytes({5, 0, 5, 0, 0, 9}),
             Bytes({5, 2, 0, 2, 5, 1, 0, 1, 10, 0, 0, 5, 1, 0xBB}), "unsupported local addr"},
        Case{"socks5 destination without port", sock5Proxy, "socks5://proxy", "broker.test", Bytes({5, 0}),
             Bytes({5, 2, 0, 2}), "address broker.test: missing port in address"},
        Case{"http without user information", httpsProxy, "http://proxy:3128", "broker.test:8883",
             "HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\n",
             "CONNECT broker.test:8883 HTTP/1.1\r\nHost: broker.test:8883\r\n\r\n", ""},
        Case{"http with user information", httpsProxy, "https://user:pa%3Ass@proxy", "broker.test:8883",
             "HTTP/1.1 200 OK\r\n\r\n",
             "CONNECT broker.test:8883 HTTP/1.1\r\nHost: broker.test:8883\r\n"
             "Proxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n\r\n",
             ""},
        Case{"http user without password", httpsProxy, "http://user@proxy", "b:1", "HTTP/1.1 200 OK\r\n\r\n",
             "CONNECT b:1 HTTP/1.1\r\nHost: b:1\r\nProxy-Authorization: Basic dXNlcjo=\r\n\r\n", ""},
        Case{"http/1.0 200 is refused", httpsProxy, "http://proxy", "b:1", "HTTP/1.0 200 Connection established\r\n\r\n",
             "CONNECT b:1 HTTP/1.1\r\nHost: b:1\r\n\r\n", "HTTP/1.0 200 "},
        Case{"http 407", httpsProxy, "http://proxy", "b:1", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
             "CONNECT b:1 HTTP/1.1\r\nHost: b:1\r\n\r\n", "HTTP/1.1 407 "}),
    [](const auto& info) {
      std::string n = info.param.what;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(Proxy, TheTunnelStartsRightAfterTheHeaders) {
  MemoryStream conn("HTTP/1.1 200 OK\r\nA: b\r\n\r\n\x16\x03\x01");
  ASSERT_FALSE(RunSync(httpsProxy(conn, Url("http://proxy"), "b:1")));
  char next[8];
  auto n = RunSync(conn.Read(asio::buffer(next)));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(next, *n), "\x16\x03\x01");
}

// A proxy that goes silent part-way, or sends nothing, ends the handshake with
// the read error; none of them waits for more.
TEST(Proxy, AnAnswerCutShortIsAReadError) {
  struct Cut {
    Handshake handshake;
    std::string proxy, answer;
  };
  for (const auto& c : {Cut{sock4Proxy, "socks4://p", ""}, Cut{sock4Proxy, "socks4://p", Bytes({0, 90, 0})},
                        Cut{sock5Proxy, "socks5://p", ""}, Cut{sock5Proxy, "socks5://p", Bytes({5, 0, 5, 0, 0, 3, 9, 'a'})},
                        Cut{httpsProxy, "http://p", ""}, Cut{httpsProxy, "http://p", "HTTP/1.1"},
                        Cut{httpsProxy, "http://p", "HTTP/1.1 200 OK\r\n"}}) {
    MemoryStream conn(c.answer);
    Error err = RunSync(c.handshake(conn, Url(c.proxy), "10.0.0.5:443"));
    EXPECT_TRUE(err == ErrEof || err == ErrUnexpectedEof) << c.proxy << " " << c.answer.size() << ": " << (err ? err.Text() : "");
  }
}

}  // namespace
}  // namespace hya::dial
