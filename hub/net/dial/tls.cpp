/*
 * Wraps any Stream in TLS using Asio's OpenSSL stream. Layer adapts the Stream to the next-layer
 * interface that engine expects, and records the Stream's own errors so that Impl::errorOf can
 * return them instead of Asio codes. Client and Server first configure the SSL_CTX, then call
 * start to create the engine, and only afterwards apply settings on the engine's SSL handle.
 * Handshake, Read and Write each co_spawn their operation onto the Impl's strand, passing a
 * shared_ptr to Impl that keeps it alive for as long as the operation runs. KeyLog receives
 * session secrets through an OpenSSL callback that finds it in the context's ex_data.
 */
#include "net/dial/tls.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace hya::dial {

namespace ssl = asio::ssl;
using boost::system::error_code;

// ---- key log ----

Result<std::shared_ptr<KeyLog>> KeyLog::Open(const std::string& path) {
  // O_APPEND puts every write at the end of the file and O_CLOEXEC keeps the descriptor out of
  // child processes; mode 0600 applies only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error::Errno("open " + path, errno));
  // Built with new because the constructor is private.
  return std::shared_ptr<KeyLog>(new KeyLog(fd));
}

KeyLog::~KeyLog() { ::close(fd_); }

void KeyLog::Line(std::string_view line) {
  // The newline is added before locking, so the lock covers only the write.
  std::string out(line);
  out.push_back('\n');
  std::lock_guard lock(mu_);
  // One write: with O_APPEND the line lands whole after what others wrote.
  [[maybe_unused]] auto n = ::write(fd_, out.data(), out.size());
}

namespace {

// ---- the connection underneath, as Asio's OpenSSL stream wants its next layer ----

struct IoResult {
  // Holds the two arguments the Asio completion handler takes.
  error_code ec;
  std::size_t n = 0;
};

// Passes Asio's reads and writes to a Stream, keeping the Stream's own error
// so that the TLS stream can return it unchanged. Used only on the TLS
// stream's strand; Asio's engine has at most one read and one write here at once.
class Layer {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = Layer;

  // ex is the TLS stream's strand; the engine runs its internal work on whatever get_executor
  // returns.
  Layer(StreamPtr s, executor_type ex) : s_(std::move(s)), ex_(std::move(ex)) {}
  executor_type get_executor() noexcept { return ex_; }
  lowest_layer_type& lowest_layer() noexcept { return *this; }
  const lowest_layer_type& lowest_layer() const noexcept { return *this; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    // Only the first buffer of the sequence is used; async_read_some may legitimately return fewer
    // bytes than the sequence holds.
    asio::mutable_buffer into = *asio::buffer_sequence_begin(b);
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer into) {
          // The handler completes on its own associated executor, or on the strand when it has
          // none, while the Stream call itself runs as a coroutine on the strand.
          auto ex = asio::get_associated_executor(handler, ex_);
          // The exception_ptr from co_spawn is dropped; readSome and writeSome report every
          // failure through IoResult.
          auto done = [h = std::move(handler)](std::exception_ptr, IoResult r) mutable { std::move(h)(r.ec, r.n); };
          asio::co_spawn(ex_, readSome(s_, into, &readErr_), asio::bind_executor(ex, std::move(done)));
        },
        token, into);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    // Like reads, writes pass only the first buffer, and a partial write is reported with its byte
    // count.
    asio::const_buffer data = *asio::buffer_sequence_begin(b);
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer data) {
          auto ex = asio::get_associated_executor(handler, ex_);
          auto done = [h = std::move(handler)](std::exception_ptr, IoResult r) mutable { std::move(h)(r.ec, r.n); };
          asio::co_spawn(ex_, writeSome(s_, data, &writeErr_), asio::bind_executor(ex, std::move(done)));
        },
        token, data);
  }

  const StreamPtr& stream() const { return s_; }
  // Set by readSome and writeSome when the Stream fails and never cleared, so errorOf sees the
  // latest failure in each direction.
  Error readErr_, writeErr_;

 private:
  static error_code codeOf(const Error& e) {
    // Only ErrEof maps to eof; every other Stream error becomes connection_aborted, while the
    // original error stays in its slot.
    return e == ErrEof ? error_code(asio::error::eof) : error_code(asio::error::connection_aborted);
  }
  // Asio's engine reads nothing to complete an operation that needed no I/O:
  // that read ends at once, whatever the stream would make of it.
  static Task<IoResult> readSome(StreamPtr s, asio::mutable_buffer into, Error* slot) {
    if (into.size() == 0) co_return IoResult{};
    auto n = co_await s->Read(into);
    if (n) co_return IoResult{{}, *n};
    *slot = n.error();
    co_return IoResult{codeOf(n.error()), 0};
  }
  static Task<IoResult> writeSome(StreamPtr s, asio::const_buffer data, Error* slot) {
    if (data.size() == 0) co_return IoResult{};
    auto n = co_await s->Write(data);
    if (n) co_return IoResult{{}, *n};
    *slot = n.error();
    co_return IoResult{codeOf(n.error()), 0};
  }

  StreamPtr s_;
  executor_type ex_;
};

int keyLogIndex() {
  // A function-local static, so the index is allocated once on first use, even when several
  // threads start at the same time.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void keyLogLine(const SSL* s, const char* line) {
  // Client stores the KeyLog pointer on the SSL_CTX; a context without one writes nothing.
  auto* log = static_cast<KeyLog*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(s), keyLogIndex()));
  if (log) log->Line(line);
}

std::string openSslError(std::string_view what) {
  // Takes the oldest queued error and clears the rest, so a later call does not report a stale
  // error.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  // With nothing queued, the text is just what.
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

bool isIP(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  // True for both IPv4 and IPv6 literals.
  return !ec;
}

// Builds the ALPN wire format, where each name is preceded by its length in one byte: {"h2",
// "mqtt"} becomes 2 h 2 4 m q t t. Names that are empty or longer than 255 bytes are dropped,
// since one byte cannot hold their length.
std::string alpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

Error addTrust(SSL_CTX* sc, const config::CertificatePool& pool) {
  X509_STORE* store = SSL_CTX_get_cert_store(sc);
  for (const auto& c : pool.Certificates()) {
    if (X509_STORE_add_cert(store, c.get()) != 1) ERR_clear_error();  // a duplicate is harmless
  }
  // Always returns no error.
  return {};
}

Error useCertificate(SSL_CTX* sc, const config::TlsCertificate& cert) {
  // The first chain entry is the leaf; the others are added as intermediates, in order.
  if (cert.chain.empty() || !cert.key) return Error::New("tls: certificate without chain or key");
  if (SSL_CTX_use_certificate(sc, cert.chain.front().get()) != 1) return Error::New(openSslError("tls: certificate"));
  for (std::size_t i = 1; i < cert.chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(sc, cert.chain[i].get()) != 1) return Error::New(openSslError("tls: chain"));
  }
  if (SSL_CTX_use_PrivateKey(sc, cert.key.get()) != 1) return Error::New(openSslError("tls: private key"));
  return {};
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  unsigned char* chosen = nullptr;
  // The server's list is passed first, so the first entry of the server's list that the client
  // also offers is chosen.
  int r = SSL_select_next_proto(&chosen, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                                static_cast<unsigned>(wire->size()), in, inlen);
  // Without an overlap the server sends no ALPN answer and the handshake goes on.
  if (r != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// ---- the stream ----

struct TlsStream::Impl : std::enable_shared_from_this<Impl> {
  // Every stream gets its own strand on the shared I/O executor.
  Impl(StreamPtr raw, ssl::context::method m) : raw(std::move(raw)), strand(asio::make_strand(IoExecutor())), context(m) {}
  // The engine copies the context's settings when it is made: made once they are all set.
  void start() { engine.emplace(Layer(raw, strand), context); }

  StreamPtr raw;
  asio::any_io_executor strand;
  std::shared_ptr<KeyLog> keyLog;  // outlives the engine that writes to it
  std::string alpn;                // the server's ALPN list, read by its callback
  // Members are destroyed in reverse order, so engine goes before context, alpn and keyLog, which
  // its callbacks use.
  ssl::context context;
  std::optional<ssl::stream<Layer>> engine;
  bool client = true;

  ssl::stream<Layer>& ssl() { return *engine; }

  // The error of a failed operation: the connection's own when it failed
  // underneath, else the TLS library's.
  Error errorOf(const error_code& ec, bool reading) {
    // Other codes look first for an error from the Layer, so a failure of the connection
    // underneath comes back unchanged.
    if (ec == asio::error::eof) return ErrEof;  // the peer ended the session with close_notify
    Layer& l = ssl().next_layer();
    Error under = reading ? l.readErr_ : l.writeErr_;
    // Falls back to the other direction's error, for example when a handshake read fails because
    // the engine's write failed.
    if (!under) under = reading ? l.writeErr_ : l.readErr_;
    if (under) return under;
    std::string text = ec.message();
    // When the handshake failed on a certificate, the verify result names the problem, such as an
    // untrusted root.
    long verify = SSL_get_verify_result(ssl().native_handle());
    if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
    return Error::New("tls: " + text);
  }

  static Task<Error> handshake(std::shared_ptr<Impl> self) {
    auto type = self->client ? ssl::stream_base::client : ssl::stream_base::server;
    auto [ec] = co_await self->ssl().async_handshake(type, asio::as_tuple(asio::use_awaitable));
    co_return ec ? self->errorOf(ec, true) : Error{};
  }
  static Task<Result<std::size_t>> read(std::shared_ptr<Impl> self, asio::mutable_buffer into) {
    auto [ec, n] = co_await self->ssl().async_read_some(into, asio::as_tuple(asio::use_awaitable));
    // An error that arrives together with bytes still returns the bytes.
    if (ec && n == 0) co_return std::unexpected(self->errorOf(ec, true));
    co_return n;
  }
  static Task<Result<std::size_t>> write(std::shared_ptr<Impl> self, asio::const_buffer data) {
    // async_write loops until every byte is written, so success means all of data was sent.
    auto [ec, n] = co_await asio::async_write(self->ssl(), data, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(self->errorOf(ec, false));
    co_return n;
  }
};

Result<std::shared_ptr<TlsStream>> TlsStream::Client(StreamPtr raw, const TlsClientConfig& c) {
  // Without a name, the certificate cannot be checked, so the stream is refused before any I/O.
  if (c.serverName.empty()) return std::unexpected(Error::New("tls: no server name to verify the certificate against"));
  auto impl = std::make_shared<Impl>(std::move(raw), ssl::context::tls_client);
  SSL_CTX* sc = impl->context.native_handle();
  // A server certificate that fails verification ends the handshake with an error.
  SSL_CTX_set_verify(sc, SSL_VERIFY_PEER, nullptr);
  if (c.roots) {
    if (Error e = addTrust(sc, *c.roots)) return std::unexpected(e);
  } else if (SSL_CTX_set_default_verify_paths(sc) != 1) {
    // If the system roots cannot be loaded, the error is cleared and the client continues with
    // whatever trust the store already holds.
    ERR_clear_error();
  }
  if (c.certificate) {
    if (Error e = useCertificate(sc, *c.certificate)) return std::unexpected(e);
  }
  // A version of 0 leaves the library's default.
  if (c.minVersion && SSL_CTX_set_min_proto_version(sc, c.minVersion) != 1)
    return std::unexpected(Error::New(openSslError(fmt::format("tls: unsupported minimum version 0x{:04x}", c.minVersion))));
  if (c.maxVersion && SSL_CTX_set_max_proto_version(sc, c.maxVersion) != 1)
    return std::unexpected(Error::New(openSslError(fmt::format("tls: unsupported maximum version 0x{:04x}", c.maxVersion))));
  if (c.keyLog) {
    impl->keyLog = c.keyLog;
    // Stores a raw pointer; impl->keyLog keeps the log alive for as long as the context.
    SSL_CTX_set_ex_data(sc, keyLogIndex(), impl->keyLog.get());
    SSL_CTX_set_keylog_callback(sc, keyLogLine);
  }

  // All SSL_CTX settings are in place now; the steps below act on the engine's own SSL handle.
  impl->start();
  SSL* s = impl->ssl().native_handle();
  if (!c.cipherSuites.empty()) {
    std::string list;
    for (std::uint16_t id : c.cipherSuites) {
      if ((id >> 8) == 0x13) continue;  // TLS 1.3: not configurable
      const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id & 0xFF)};
      // Looks up the suite by its two-byte IANA number, the high byte first.
      const SSL_CIPHER* cipher = SSL_CIPHER_find(s, bytes);
      // Suites this OpenSSL does not know are skipped.
      if (!cipher) continue;
      if (!list.empty()) list += ':';
      list += SSL_CIPHER_get_name(cipher);
    }
    // Fails when no configured suite was known, or when OpenSSL rejects the list.
    if (list.empty() || SSL_set_cipher_list(s, list.c_str()) != 1)
      return std::unexpected(Error::New(openSslError("tls: none of the configured cipher suites is supported")));
  }
  if (std::string wire = alpnWire(c.nextProtos); !wire.empty()) {
    // 0 is success here.
    if (SSL_set_alpn_protos(s, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size())))
      return std::unexpected(Error::New(openSslError("tls: ALPN")));
  }
  // An IP literal is matched against the certificate's IP addresses and sent without SNI, which
  // cannot carry an IP.
  if (isIP(c.serverName)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), c.serverName.c_str()) != 1)
      return std::unexpected(Error::New(openSslError("tls: server address")));
  } else {
    if (SSL_set_tlsext_host_name(s, c.serverName.c_str()) != 1 || SSL_set1_host(s, c.serverName.c_str()) != 1)
      return std::unexpected(Error::New(openSslError("tls: server name")));
    // Wildcards are accepted only as a whole label, so a pattern like "a*.example.com" does not
    // match.
    SSL_set_hostflags(s, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  return std::shared_ptr<TlsStream>(new TlsStream(std::move(impl)));
}

Result<std::shared_ptr<TlsStream>> TlsStream::Server(StreamPtr raw, const TlsServerConfig& c) {
  auto impl = std::make_shared<Impl>(std::move(raw), ssl::context::tls_server);
  impl->client = false;
  SSL_CTX* sc = impl->context.native_handle();
  // A server cannot run without its certificate and key.
  if (Error e = useCertificate(sc, c.certificate)) return std::unexpected(e);
  // Errors from addTrust are ignored here; with roots set, a client that presents no certificate
  // is refused.
  if (c.clientRoots) {
    (void)addTrust(sc, *c.clientRoots);
    SSL_CTX_set_verify(sc, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  impl->alpn = alpnWire(c.nextProtos);
  // The callback gets a pointer to impl->alpn, which lives in the same Impl as the context.
  if (!impl->alpn.empty()) SSL_CTX_set_alpn_select_cb(sc, selectAlpn, &impl->alpn);
  impl->start();
  return std::shared_ptr<TlsStream>(new TlsStream(std::move(impl)));
}

// Closes only the connection underneath; no close_notify is sent.
TlsStream::~TlsStream() { (void)impl_->raw->Close(); }

Task<Error> TlsStream::Handshake() {
  // impl_ is copied into the operation, so Impl stays alive until it finishes even if this
  // TlsStream goes away.
  auto op = Impl::handshake(impl_);
  co_return co_await asio::co_spawn(impl_->strand, std::move(op), asio::use_awaitable);
}

Task<Result<std::size_t>> TlsStream::Read(asio::mutable_buffer into) {
  auto op = Impl::read(impl_, into);
  co_return co_await asio::co_spawn(impl_->strand, std::move(op), asio::use_awaitable);
}

Task<Result<std::size_t>> TlsStream::Write(asio::const_buffer data) {
  auto op = Impl::write(impl_, data);
  co_return co_await asio::co_spawn(impl_->strand, std::move(op), asio::use_awaitable);
}

std::string TlsStream::NegotiatedProtocol() const {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(impl_->ssl().native_handle(), &p, &len);
  // Empty when ALPN chose nothing or the handshake has not run.
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

// The number in the same form as minVersion, for example 0x0303 for TLS 1.2.
std::uint16_t TlsStream::Version() const { return static_cast<std::uint16_t>(SSL_version(impl_->ssl().native_handle())); }

std::uint16_t TlsStream::CipherSuite() const {
  const SSL_CIPHER* c = SSL_get_current_cipher(impl_->ssl().native_handle());
  // 0 while no cipher is in use, such as before the handshake.
  return c ? SSL_CIPHER_get_protocol_id(c) : 0;
}

// A waiting read then fails in Layer with the error the connection underneath reports.
Error TlsStream::Close() { return impl_->raw->Close(); }
void TlsStream::SetReadDeadline(Clock::time_point t) { impl_->raw->SetReadDeadline(t); }
void TlsStream::SetWriteDeadline(Clock::time_point t) { impl_->raw->SetWriteDeadline(t); }
Address TlsStream::LocalAddr() const { return impl_->raw->LocalAddr(); }
Address TlsStream::RemoteAddr() const { return impl_->raw->RemoteAddr(); }

}  // namespace hya::dial
