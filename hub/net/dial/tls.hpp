// TLS over any Stream (a TCP connection, or the tunnel of a proxy handshake),
// as a Stream itself, so that the MQTT client and the broker's tunnels use it
// like any other connection. The engine is Asio's OpenSSL stream running on
// a strand of its own: a read and a write may wait at the same time, from any
// threads. Close ends the connection underneath at once (no close_notify);
// deadlines are those of the connection underneath.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/stream.hpp"
#include "encoding/config/certificate.hpp"

namespace hya::dial {

// A file to which TLS session secrets are appended, one line each, in the NSS
// key-log format that packet analysers read.
class KeyLog {
 public:
  // Opens path for appending, write-only; a new file is readable and writable by its owner only.
  static Result<std::shared_ptr<KeyLog>> Open(const std::string& path);
  KeyLog(const KeyLog&) = delete;
  ~KeyLog();
  void Line(std::string_view line);

 private:
  explicit KeyLog(int fd) : fd_(fd) {}
  std::mutex mu_;
  int fd_;
};

struct TlsClientConfig {
  // The trust anchors; null for the system's roots. An empty pool trusts nothing.
  std::shared_ptr<const config::CertificatePool> roots;
  // Sent as SNI (unless it is an IP address) and checked against the server's
  // certificate; a client without one cannot verify and fails.
  std::string serverName;
  std::optional<config::TlsCertificate> certificate;
  // TLS 1.2 and older suites by their IANA numbers; empty for the library's
  // default. TLS 1.3 suites are not configurable and are skipped.
  std::vector<std::uint16_t> cipherSuites;
  std::uint16_t minVersion = 0;  // 0x0301 TLS 1.0 ... 0x0304 TLS 1.3; 0 for the default
  std::uint16_t maxVersion = 0;
  std::vector<std::string> nextProtos;  // ALPN, in order of preference
  std::shared_ptr<KeyLog> keyLog;
};

// The server side, for peers that tests play.
struct TlsServerConfig {
  config::TlsCertificate certificate;
  // Set: the client must present a certificate that these roots vouch for.
  std::shared_ptr<const config::CertificatePool> clientRoots;
  std::vector<std::string> nextProtos;  // ALPN: the first one the client offers too is chosen
};

class TlsStream final : public Stream {
 public:
  // Settings the handshake cannot be made with (a bad version, no usable
  // cipher suite, no server name) fail here.
  static Result<std::shared_ptr<TlsStream>> Client(StreamPtr raw, const TlsClientConfig& c);
  static Result<std::shared_ptr<TlsStream>> Server(StreamPtr raw, const TlsServerConfig& c);
  ~TlsStream() override;

  // Runs the handshake; a failure of the connection underneath is returned as it is.
  Task<Error> Handshake();
  // After the handshake: the protocol ALPN chose (empty for none) and the version number.
  std::string NegotiatedProtocol() const;
  std::uint16_t Version() const;
  std::uint16_t CipherSuite() const;  // its IANA number

  Task<Result<std::size_t>> Read(asio::mutable_buffer into) override;
  Task<Result<std::size_t>> Write(asio::const_buffer data) override;
  Error Close() override;
  void SetReadDeadline(Clock::time_point t) override;
  void SetWriteDeadline(Clock::time_point t) override;
  Address LocalAddr() const override;
  Address RemoteAddr() const override;

  struct Impl;

 private:
  explicit TlsStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace hya::dial
