#include "net/mqtt/http_bridge.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <utility>

#include <boost/json/parse.hpp>

#include "async/queue.hpp"
#include "encoding/base64/base64.hpp"
#include "encoding/json/json.hpp"
#include "log/bounded.hpp"

namespace hya::mqtt {

namespace {

// The largest response body chunk one record carries.
constexpr std::int64_t kChunk = 100000;

const Error ErrUnsupported = Error::New("Unsupported on Vista");

// A Content-Length value: decimal digits only.
Result<std::int64_t> parseLength(const std::string& v) {
  std::int64_t n = 0;
  const char* end = v.data() + v.size();
  auto [at, ec] = std::from_chars(v.data(), end, n);
  if (v.empty() || v[0] == '-' || ec != std::errc() || at != end)
    return std::unexpected(Error::New(fmt::format("invalid Content-Length \"{}\"", v)));
  return n;
}

}  // namespace

// ---- Records

std::string EncodeHTTP(const HTTP& r, bool headerValues) {
  boost::json::object o;
  if (!r.SessionId.empty()) o["SessionId"] = r.SessionId;
  if (!r.ResTopic.empty()) o["ResTopic"] = r.ResTopic;
  if (!r.ResURL.empty()) o["ResURL"] = r.ResURL;
  if (!r.Error.empty()) o["Error"] = r.Error;
  if (!r.Header.empty()) {
    boost::json::object h;
    for (const auto& [k, v] : r.Header) h[k] = headerValues ? v : std::string();
    o["Header"] = std::move(h);
  }
  o["Id"] = r.Id;
  if (!r.Method.empty()) o["Method"] = r.Method;
  if (r.More) o["More"] = true;
  if (r.Size != 0) o["Size"] = r.Size;
  if (!r.Status.empty()) o["Status"] = r.Status;
  if (r.StatusCode != 0) o["StatusCode"] = r.StatusCode;
  if (!r.URL.empty()) o["URL"] = r.URL;
  if (!r.Unit.empty()) o["Unit"] = base64::StdEncode(r.Unit);
  return json::Write(o);
}

Result<HTTP> DecodeHTTP(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return std::unexpected(Error::New("json: " + ec.message()));
  HTTP r;
  if (Error e = json::Decode(v, r)) return std::unexpected(e);
  if (!r.Unit.empty()) {
    auto bytes = base64::StdDecode(r.Unit);
    if (!bytes) return std::unexpected(Error::New("json: illegal base64 data in field Unit"));
    r.Unit = std::move(*bytes);
  }
  return r;
}

// ---- One exchange

// An open exchange: its queues of continuation records and its answer counter.
class httpSession {
 public:
  httpSession(std::uint32_t id, std::string resTopic, std::string sessionId, std::shared_ptr<mqtt::Publisher> p, LogFunc log)
      : Id(id), ResTopic(std::move(resTopic)), SessionId(std::move(sessionId)), Publisher(std::move(p)), log_(std::move(log)) {}

  std::mutex mu;          // guards Id and the outbox
  Queue<HTTP> RqChan{1};  // the next request body chunks
  Queue<HTTP> RsChan{1};  // the peer's requests for the next response chunk
  std::uint32_t Id;
  const std::string ResTopic;
  const std::string SessionId;
  const std::shared_ptr<mqtt::Publisher> Publisher;

  // Numbers the record and publishes it on ResTopic with QoS 0. Records go out
  // in the order of their ids: each is numbered and queued under the mutex, and
  // whoever finds nobody publishing publishes the queue until it is empty, so
  // no lock is held while a publish waits.
  Task<> Ack(HTTP r) {
    bool publish = false;
    {
      std::lock_guard lock(mu);
      r.SessionId = SessionId;
      r.Id = Id + 1;
      Id += 2;
      outbox_.push_back({EncodeHTTP(r), EncodeHTTP(r, false)});
      publish = !std::exchange(sending_, true);
    }
    while (publish) {
      outgoing next;
      {
        std::lock_guard lock(mu);
        if (outbox_.empty()) {
          sending_ = false;
          break;
        }
        next = std::move(outbox_.front());
        outbox_.pop_front();
      }
      std::string topic = ResTopic;
      mqttio::Bytes body(std::move(next.json));
      // QoS 0 gives no token to wait for; offline, the record is lost as any QoS 0 message is.
      auto token = co_await Publisher->Publish(0, std::move(topic), std::move(body));
      (void)token;
      log_(next.line);
    }
  }

  // The exchange is over: continuations still waiting to be delivered let go.
  void End() {
    RqChan.Close();
    RsChan.Close();
  }

 private:
  struct outgoing {
    std::string json, line;
  };
  std::deque<outgoing> outbox_;
  bool sending_ = false;
  LogFunc log_;
};

namespace {

// The request body: the first record's chunk, then one chunk per continuation
// record, until a record without "More" or until "Size" bytes were delivered.
class httpRqReader final : public BodyReader {
 public:
  httpRqReader(Context ctx, std::shared_ptr<httpSession> s, std::string unit, bool more, std::int64_t size)
      : ctx_(std::move(ctx)), s_(std::move(s)), buffer_(std::move(unit)), more_(more), size_(size) {}

  Task<Result<std::size_t>> Read(asio::mutable_buffer into) override {
    for (;;) {
      if (pos_ < buffer_.size()) {
        const std::size_t n = std::min(into.size(), buffer_.size() - pos_);
        std::memcpy(into.data(), buffer_.data() + pos_, n);
        pos_ += n;
        sent_ += static_cast<std::int64_t>(n);
        co_return n;
      }
      if (err_) co_return std::unexpected(err_);
      if (!more_ || (size_ > 0 && sent_ >= size_)) co_return std::unexpected(ErrEof);
      auto next = co_await Select(Recv(s_->RqChan), Done(ctx_));
      if (next.index() == 1) {
        err_ = std::get<1>(next);
        continue;
      }
      auto& rec = std::get<0>(next);
      if (!rec) {
        err_ = ErrClosed;  // the exchange has ended
        continue;
      }
      buffer_ = std::move(rec->Unit);
      pos_ = 0;
      more_ = rec->More;
    }
  }

 private:
  Context ctx_;
  std::shared_ptr<httpSession> s_;
  hya::Error err_;
  std::string buffer_;  // bytes not yet delivered from pos_ on
  std::size_t pos_ = 0;
  bool more_;
  std::int64_t sent_ = 0;
  std::int64_t size_;  // announced length; 0 when not given
};

struct chunkRead {
  std::size_t n = 0;
  bool end = false;  // the body ended
};

// Fills buf from the body, short only at the body's end.
Task<Result<chunkRead>> readChunk(BodyReader& r, std::string& buf) {
  chunkRead out;
  while (out.n < buf.size()) {
    auto got = co_await r.Read(asio::buffer(buf.data() + out.n, buf.size() - out.n));
    if (!got && got.error() == ErrEof) {
      out.end = true;
      break;
    }
    if (!got) co_return std::unexpected(got.error());
    out.n += *got;
  }
  co_return out;
}

// Sends the answer R with the body in chunks, each after the peer asked for it;
// the last record is returned for the exchange to send.
Task<Result<HTTP>> streamBody(Context ctx, httpSession& s, HTTPResponse& resp, HTTP first) {
  const std::int64_t size = first.Size;
  if (size < 1) co_return first;
  std::string buf(static_cast<std::size_t>(std::min(size, kChunk)), '\0');
  std::int64_t total = 0;
  for (bool head = true;; head = false) {
    if (!head) {
      auto asked = co_await Select(Recv(s.RsChan), Done(ctx));
      if (asked.index() == 1) co_return std::unexpected(std::get<1>(asked));
      if (!std::get<0>(asked)) co_return std::unexpected(ErrClosed);
    }
    auto got = co_await readChunk(resp, buf);
    if (!got) co_return std::unexpected(got.error());
    total += static_cast<std::int64_t>(got->n);
    HTTP r;
    if (head) r = std::move(first);  // status and headers go with the first chunk only
    r.Unit.assign(buf.data(), got->n);
    r.More = !got->end && total != size;
    if (!r.More) co_return r;
    co_await s.Ack(std::move(r));
  }
}

// Uploads the response body to url with PUT; R is the answer once the upload got 200.
Task<Result<HTTP>> upload(Context ctx, const HTTPClient& client, std::string url, std::shared_ptr<HTTPResponse> resp, HTTP r) {
  HTTPRequest put;
  put.Method = "PUT";
  put.URL = std::move(url);
  put.ContentLength = resp->ContentLength;
  put.Body = resp;
  auto up = co_await client.Do(ctx, std::move(put));
  if (!up) co_return std::unexpected(up.error());
  std::string text;
  std::string buf(16 * 1024, '\0');
  for (;;) {
    auto n = co_await (*up)->Read(asio::buffer(buf));
    if (!n && n.error() == ErrEof) break;
    if (!n) co_return std::unexpected(n.error());
    text.append(buf.data(), *n);
  }
  if ((*up)->StatusCode != 200)
    co_return std::unexpected(Error::New(fmt::format("Upload to ResURL: HTTP {}: {}", (*up)->Status, text)));
  co_return r;
}

}  // namespace

// ---- The bridge

void BridgeHTTP::log(std::string_view line) const {
  if (Log) Log(line);
}

std::size_t BridgeHTTP::Sessions() const {
  std::lock_guard lock(mu_);
  return session_.size();
}

Task<> BridgeHTTP::ServeMQTT(Context ctx, mqttio::Text m) {
  if (tasks_.Cancelled()) co_return;
  if (!m.Topic.ends_with("/json")) {
    log("bridge-http: " + ErrUnsupported.Text());
    co_return;
  }
  auto decoded = DecodeHTTP(m.Body.View());
  if (!decoded) {
    log("bridge-http: " + decoded.error().Text());
    co_return;
  }
  HTTP rq = std::move(*decoded);
  log(EncodeHTTP(rq, false));
  if (rq.ResTopic.empty()) rq.ResTopic = m.Topic + "/res";
  if (rq.SessionId.empty()) rq.SessionId = rq.ResTopic;

  if (!rq.Method.empty()) {
    // The session is registered before its task starts, so that a record that
    // follows finds it and a second opening of the same name is ignored.
    auto s = std::make_shared<httpSession>(rq.Id, rq.ResTopic, rq.SessionId, Publisher, Log ? Log : LogFunc([](std::string_view) {}));
    bool opened;
    {
      std::lock_guard lock(mu_);
      opened = session_.emplace(rq.SessionId, s).second;
    }
    if (!opened) co_return;
    if (!tasks_.Spawn("http exchange", exchange(shared_from_this(), s, std::move(ctx), std::move(rq)))) {
      std::lock_guard lock(mu_);  // closed meanwhile: the exchange never starts
      if (auto it = session_.find(s->SessionId); it != session_.end() && it->second == s) session_.erase(it);
    }
    co_return;
  }

  std::shared_ptr<httpSession> s;
  {
    std::lock_guard lock(mu_);
    if (auto it = session_.find(rq.SessionId); it != session_.end()) s = it->second;
  }
  if (!s) {
    log(fmt::format("no session for {} {}", log::Bounded(rq.SessionId), rq.Id));
    co_return;
  }
  const bool more = rq.More;
  Queue<HTTP>& to = rq.Unit.empty() ? s->RsChan : s->RqChan;
  auto put = co_await Select(Put(to, std::move(rq)), Done(ctx));
  if (put.index() != 0 || !std::get<0>(put)) co_return;  // the message's context or the exchange ended
  if (more) {
    HTTP ask;
    co_await s->Ack(std::move(ask));
  }
}

Task<bool> BridgeHTTP::Close(Clock::duration bound) {
  tasks_.Cancel();
  co_return co_await tasks_.Wait(bound);
}

Task<> BridgeHTTP::exchange(std::shared_ptr<BridgeHTTP> self, std::shared_ptr<httpSession> s, Context msgCtx, HTTP rq) {
  // The exchange ends with the message's context (and its reason) or with the bridge's Close.
  auto scope = WithCancel(msgCtx);
  const Context ctx = scope.first;
  const CancelFunc cancel = scope.second;
  auto link = self->tasks_.Ctx().OnDone([cancel](hya::Error) { cancel(); });
  auto done = co_await self->perform(ctx, s, rq);
  HTTP last;
  if (done) last = std::move(*done);
  else last.Error = done.error().Text();  // every failure ends the exchange with a record carrying only "Error"
  // The session is gone before its last record goes out, so that the peer may
  // open the next exchange of that name as soon as it has the answer.
  {
    std::lock_guard lock(self->mu_);
    if (auto it = self->session_.find(s->SessionId); it != self->session_.end() && it->second == s) self->session_.erase(it);
  }
  s->End();
  co_await s->Ack(std::move(last));
  link.Reset();
  cancel();
}

Task<Result<HTTP>> BridgeHTTP::perform(const Context& ctx, std::shared_ptr<httpSession> s, HTTP& rq) {
  if (rq.URL.starts_with("/")) rq.URL = BaseURL + rq.URL;
  HTTPRequest req;
  req.Method = rq.Method;
  req.URL = rq.URL;
  if (hya::Error e = CheckRequest(req.Method, req.URL)) co_return std::unexpected(e);
  for (const auto& [name, value] : rq.Header) {
    std::string key = CanonicalHeaderKey(name);
    if (key == "Content-Length") {
      auto n = parseLength(value);
      if (!n) co_return std::unexpected(n.error());
      req.ContentLength = *n;
    }
    req.Header.emplace_back(std::move(key), value);
  }
  if (!rq.Unit.empty() || rq.More || req.ContentLength > 0)
    req.Body = std::make_shared<httpRqReader>(ctx, s, std::move(rq.Unit), rq.More, rq.Size);
  if (rq.More) {
    HTTP ask;
    co_await s->Ack(std::move(ask));
  }

  auto resp = co_await Remote.Do(ctx, std::move(req));
  if (!resp) co_return std::unexpected(resp.error());
  HTTP r;
  r.Status = (*resp)->Status;
  r.StatusCode = (*resp)->StatusCode;
  r.Size = (*resp)->ContentLength;
  for (const auto& [name, value] : (*resp)->Header) r.Header.emplace(name, value);  // the first value of each
  if (!rq.ResURL.empty()) co_return co_await upload(ctx, Redirect, rq.ResURL, *resp, std::move(r));
  co_return co_await streamBody(ctx, *s, **resp, std::move(r));
}

}  // namespace hya::mqtt
