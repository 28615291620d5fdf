#include "net/mqtt/http_client.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <span>
#include <sstream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "async/queue.hpp"
#include "net/dial/tcp.hpp"
#include "net/dial/tls.hpp"
#include "async/socket_stream.hpp"

namespace hya::mqtt {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kCopyBuffer = 32 * 1024;  // a request body is copied through this much
constexpr std::size_t kReadSize = 16 * 1024;    // the most one read of an answer takes

bool isTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// A field value may hold tabs but no other control character: no CR or LF that
// would start a field or a message of the peer's choosing.
bool isFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// "Get" for GET: how an error names the request's method.
std::string errorOp(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

struct Target {
  std::string host;     // the Host field: the URL's host and port as written
  std::string address;  // to dial: host:port
  std::string path;     // the request target: path and query
  std::string tlsName;  // "https": the name the server's certificate must carry
};

Result<Target> parseURL(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::unexpected(Error::New(fmt::format("parse \"{}\": {}", url, u.error().message())));
  const bool tls = u->scheme_id() == boost::urls::scheme::https;
  if (u->scheme_id() != boost::urls::scheme::http && !tls)
    return std::unexpected(Error::New(fmt::format("unsupported protocol scheme \"{}\"", std::string_view(u->scheme()))));
  if (!u->has_authority() || u->encoded_host().empty()) return std::unexpected(Error::New("http: no Host in request URL"));
  Target t;
  t.host = u->encoded_host_and_port();
  std::string host = u->host_type() == boost::urls::host_type::ipv6
                         ? "[" + u->host_ipv6_address().to_string() + "]"
                         : std::string(u->encoded_host());
  std::string port = u->has_port() && !u->port().empty() ? std::string(u->port()) : tls ? "443" : "80";
  t.address = host + ":" + port;
  if (tls) t.tlsName = u->host_type() == boost::urls::host_type::ipv6 ? u->host_ipv6_address().to_string() : std::string(u->encoded_host());
  t.path = u->encoded_path();
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

// Copies exactly length bytes of body.
Task<Error> copyExact(Stream& to, BodyReader& body, std::int64_t length) {
  std::string buf(static_cast<std::size_t>(std::min<std::int64_t>(kCopyBuffer, length)), '\0');
  std::int64_t sent = 0;
  while (sent < length) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), length - sent));
    auto n = co_await body.Read(asio::buffer(buf.data(), want));
    if (!n && n.error() == ErrEof)
      co_return Error::New(fmt::format("http: ContentLength={} with Body length {}", length, sent));
    if (!n) co_return n.error();
    auto w = co_await to.Write(asio::buffer(buf.data(), *n));
    if (!w) co_return w.error();
    sent += static_cast<std::int64_t>(*n);
  }
  co_return Error{};
}

// Copies body in chunked transfer coding, one chunk per read of it.
Task<Error> copyChunked(Stream& to, BodyReader& body) {
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    auto n = co_await body.Read(asio::buffer(buf));
    if (!n && n.error() == ErrEof) break;
    if (!n) co_return n.error();
    if (*n == 0) continue;
    const std::string size = fmt::format("{:x}\r\n", *n);
    const std::array<asio::const_buffer, 3> pieces{asio::buffer(size), asio::buffer(buf.data(), *n), asio::buffer("\r\n", 2)};
    const std::span<const asio::const_buffer> all(pieces);
    auto w = co_await to.WriteV(all);
    if (!w) co_return w.error();
  }
  auto w = co_await to.Write(asio::buffer("0\r\n\r\n", 5));
  co_return w ? Error{} : w.error();
}

bool bodyExpected(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

Task<Error> writeRequest(Stream& to, const HTTPRequest& req, const Target& t) {
  http::request<http::empty_body> h;
  h.method_string(req.Method);
  h.target(t.path);
  h.version(11);
  h.set(http::field::host, t.host);
  for (const auto& [name, value] : req.Header) {
    if (equalFold(name, "Host") || equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding")) continue;
    h.insert(name, value);
  }
  const bool body = req.Body && req.ContentLength != 0;
  if (body && req.ContentLength > 0) h.set(http::field::content_length, std::to_string(req.ContentLength));
  else if (body) h.set(http::field::transfer_encoding, "chunked");
  else if (bodyExpected(req.Method)) h.set(http::field::content_length, "0");
  std::ostringstream head;
  head << h.base();
  const std::string text = head.str();
  auto w = co_await to.Write(asio::buffer(text));
  if (!w) co_return w.error();
  if (!body) co_return Error{};
  if (req.ContentLength > 0) co_return co_await copyExact(to, *req.Body, req.ContentLength);
  co_return co_await copyChunked(to, *req.Body);
}

// Every field name a token, no value with a line break or other control character.
Error checkHeader(const HeaderList& header) {
  for (const auto& [name, value] : header) {
    if (!isToken(name)) return Error::New(fmt::format("net/http: invalid header field name \"{}\"", name));
    if (!isFieldValue(value)) return Error::New(fmt::format("net/http: invalid header field value for \"{}\"", name));
  }
  return {};
}

}  // namespace

Error CheckRequest(const std::string& method, const std::string& url) {
  if (!isToken(method)) return Error::New(fmt::format("net/http: invalid method \"{}\"", method));
  auto t = parseURL(url);
  return t ? Error{} : t.error();
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!isToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// ---- The answer

struct HTTPResponse::Conn {
  StreamPtr stream;
  Context ctx;
  Context::Subscription closer;  // closes stream once ctx ends
  bool head = false;             // the request was HEAD: the answer has no body
  beast::flat_buffer in;         // read from stream, not parsed yet
  std::optional<http::response_parser<http::buffer_body>> parser;

  // The context's error once it has ended (the stream was closed for it), else e.
  Error failure(Error e) const {
    if (Error c = ctx.Err()) return c;
    return e;
  }

  // Reads more of the answer into `in`.
  Task<Error> fill() {
    auto into = in.prepare(kReadSize);
    auto n = co_await stream->Read(into);
    if (!n) co_return n.error();
    in.commit(*n);
    co_return Error{};
  }

  // One put of what is buffered; need_more when nothing is.
  std::size_t put(beast::error_code& ec) {
    if (in.size() == 0) {
      ec = http::error::need_more;
      return 0;
    }
    const std::size_t used = parser->put(in.data(), ec);
    in.consume(used);
    return used;
  }

  // Reads the header of the final answer, past interim (1xx) answers.
  Task<Error> readHeader() {
    for (;;) {
      parser.emplace();
      parser->body_limit(boost::none);  // bodies are streamed, never held
      if (head) parser->skip(true);
      bool any = in.size() > 0;
      while (!parser->is_header_done()) {
        beast::error_code ec;
        (void)put(ec);
        if (ec == http::error::need_more) {
          Error e = co_await fill();
          if (e == ErrEof && any) e = ErrUnexpectedEof;
          if (e) co_return failure(e);
          any = true;
          continue;
        }
        if (ec) co_return Error::New("http: malformed answer: " + ec.message());
      }
      const int code = parser->get().result_int();
      if (code < 100 || code >= 200 || code == 101) co_return Error{};
    }
  }

  Task<Result<std::size_t>> readBody(asio::mutable_buffer into) {
    if (parser->is_done()) co_return std::unexpected(ErrEof);
    if (into.size() == 0) co_return 0;
    auto& body = parser->get().body();
    body.data = into.data();
    body.size = into.size();
    for (;;) {
      beast::error_code ec;
      const std::size_t used = put(ec);
      const std::size_t got = into.size() - body.size;
      if (ec == http::error::need_buffer) ec = {};  // into is full
      if (ec && ec != http::error::need_more) {
        body.data = nullptr;
        co_return std::unexpected(Error::New("http: malformed answer: " + ec.message()));
      }
      if (got > 0) {
        body.data = nullptr;
        co_return got;
      }
      if (parser->is_done()) {
        body.data = nullptr;
        co_return std::unexpected(ErrEof);
      }
      if (!ec && used > 0) continue;  // a chunk's framing was parsed: parse on
      Error e = co_await fill();
      if (e == ErrEof) {
        parser->put_eof(ec);  // the end of a body that runs to the end of the connection
        if (!ec) continue;
        e = ErrUnexpectedEof;
      }
      if (e) {
        body.data = nullptr;
        co_return std::unexpected(failure(e));
      }
    }
  }
};

HTTPResponse::HTTPResponse(std::unique_ptr<Conn> c) : c_(std::move(c)) {}

HTTPResponse::~HTTPResponse() { Close(); }

Task<Result<std::size_t>> HTTPResponse::Read(asio::mutable_buffer into) { return c_->readBody(into); }

void HTTPResponse::Close() {
  if (c_ && c_->stream) (void)c_->stream->Close();  // the answer is done with: nothing to report
}

Task<Result<std::shared_ptr<HTTPResponse>>> HTTPClient::Do(Context ctx, HTTPRequest req) const {
  const std::string op = fmt::format("{} \"{}\"", errorOp(req.Method), req.URL);
  Error err = CheckRequest(req.Method, req.URL);
  if (!err) err = checkHeader(req.Header);
  if (!err) err = ctx.Err();
  if (err) co_return std::unexpected(err.Wrap(op));
  const Target t = *parseURL(req.URL);
  const DialFunc dial = Dial ? Dial : DialFunc(DialTCP);
  std::string network = "tcp";
  auto conn = co_await dial(ctx, std::move(network), t.address);
  if (!conn) co_return std::unexpected(conn.error().Wrap(op));
  if (!t.tlsName.empty()) {
    auto secured = dial::TlsStream::Client(*conn, {.roots = RootCAs, .serverName = t.tlsName});
    if (!secured) co_return std::unexpected(secured.error().Wrap(op));
    auto closer = ctx.OnDone([s = *secured](Error) { (void)s->Close(); });  // a stalled handshake ends with the request
    if (Error e = co_await (*secured)->Handshake()) {
      (void)(*secured)->Close();  // the handshake's error is the one to report
      co_return std::unexpected(e.Wrap(op));
    }
    conn = StreamPtr(*secured);
  }
  auto c = std::make_unique<HTTPResponse::Conn>();
  c->stream = *conn;
  c->ctx = ctx;
  c->head = req.Method == "HEAD";
  c->closer = ctx.OnDone([s = *conn](Error) { (void)s->Close(); });  // the request's end is the reason
  err = co_await writeRequest(*c->stream, req, t);
  if (!err) err = co_await c->readHeader();
  if (err) {
    err = c->failure(err);
    (void)c->stream->Close();  // the request failed: its error is the one that counts
    co_return std::unexpected(err.Wrap(op));
  }
  const auto& msg = c->parser->get();
  const int code = msg.result_int();
  const bool done = c->parser->is_done();
  const auto length = c->parser->content_length();
  auto resp = std::make_shared<HTTPResponse>(nullptr);
  resp->StatusCode = code;
  resp->Status = msg.reason().empty() ? std::to_string(code) : fmt::format("{} {}", code, std::string_view(msg.reason()));
  for (const auto& f : msg) {
    // The framing of this connection, undone by Read: not a property of the body.
    if (f.name() == http::field::transfer_encoding) continue;
    resp->Header.emplace_back(CanonicalHeaderKey(f.name_string()), std::string(f.value()));
  }
  if (length) resp->ContentLength = static_cast<std::int64_t>(std::min<std::uint64_t>(*length, std::numeric_limits<std::int64_t>::max()));
  else if (done && !c->head) resp->ContentLength = 0;
  resp->c_ = std::move(c);
  co_return resp;
}

// ---- TCP

Task<Result<StreamPtr>> DialTCP(Context ctx, std::string /*network: always TCP*/, std::string address) {
  // No time limit of its own: the never-ending context stands for none.
  co_return co_await dial::DialTCP(std::move(ctx), Context(), std::move(address), dial::TcpOptions{});
}

}  // namespace hya::mqtt
