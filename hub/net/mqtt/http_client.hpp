// A small HTTP/1.1 client over the hub's streams, for the HTTP bridge: one
// connection per request, made by a replaceable dial function (TCP by
// default), Beast's parser reading the answer, bodies streamed both ways.
//
// A request is bound to its context: once the context ends, the connection is
// closed and every waiting read or write fails with the context's error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async/context.hpp"
#include "async/stream.hpp"
#include "encoding/config/certificate.hpp"

namespace hya::mqtt {

// A source of body bytes: reads at least one byte, ErrEof at its end.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Task<Result<std::size_t>> Read(asio::mutable_buffer into) = 0;
};

// Header fields in order; a name may repeat.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  std::string Method;
  std::string URL;  // absolute: http://host[:port]/path[?query]
  // Sent as given, except Host, Content-Length and Transfer-Encoding, which the
  // client writes from URL, ContentLength and Body.
  HeaderList Header;
  // The body's length: -1 unknown (the body is sent chunked), else exactly
  // that many bytes are sent. Ignored without a Body.
  std::int64_t ContentLength = -1;
  std::shared_ptr<BodyReader> Body;  // none: the request has no body
};

// Checks what a request is made from: a method that is a token and an absolute
// http URL with a host.
Error CheckRequest(const std::string& method, const std::string& url);

// An answer whose header has been read; Read streams its body. The connection
// is closed by Close or when the response goes.
class HTTPResponse final : public BodyReader {
 public:
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  HeaderList Header;   // names in canonical form ("Content-Type"); no Transfer-Encoding
  std::int64_t ContentLength = -1;  // -1 when the header does not tell

  // ErrEof at the end of the body; ErrUnexpectedEof when the connection ends
  // before it; the context's error once the request's context has ended.
  Task<Result<std::size_t>> Read(asio::mutable_buffer into) override;
  void Close();

  struct Conn;
  explicit HTTPResponse(std::unique_ptr<Conn> c);
  ~HTTPResponse() override;

 private:
  friend struct HTTPClient;
  std::unique_ptr<Conn> c_;
};

// Makes a connection: network "tcp" and an address "host:port" ("[::1]:80").
using DialFunc = std::function<Task<Result<StreamPtr>>(Context ctx, std::string network, std::string address)>;

// An ordinary TCP connection under ctx, with no time limit of its own: names are
// resolved and each address tried in turn; the first error is returned.
Task<Result<StreamPtr>> DialTCP(Context ctx, std::string network, std::string address);

struct HTTPClient {
  DialFunc Dial;  // empty: DialTCP
  // The roots that "https" servers are checked against; none: the system's.
  std::shared_ptr<const config::CertificatePool> RootCAs;

  // Sends the request and reads the answer's header. Errors read
  // `<Method> "<URL>": <reason>`, Method written as "Get", "Put", ...
  Task<Result<std::shared_ptr<HTTPResponse>>> Do(Context ctx, HTTPRequest req) const;
};

// A header name in its canonical form: the first letter and every letter after a
// "-" upper case, the others lower case; a name with characters outside a token
// stays as it is.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace hya::mqtt
