// HTTP exchanges carried over MQTT. A peer publishes HTTP records on request
// topics; the bridge performs each request with its Remote client and sends the
// answer back as records on the reply topic, streaming both bodies in chunks.
//
// An exchange is opened by a record with "Method" and named by its
// "SessionId". Later records of the same session carry the next request body
// chunk (with "Unit") or ask for the next response chunk (without "Unit").
// Response chunks are at most 100,000 bytes, each sent only when the peer has
// asked for it; the answer records of an exchange opened with "Id" N carry the
// ids N+1, N+3, N+5, ... in that order. A failure after the exchange opened is
// sent to the peer as a record with "Error"; earlier ones are only logged.
//
// Register a bridge on a dispatch table for the request topics:
//
//   auto http = std::make_shared<BridgeHTTP>();
//   http->Publisher = remote->Publisher;
//   http->BaseURL = "http://127.0.0.255:54321";
//   http->Remote.Dial = tunnelDial;  // (Context, network, address) -> Task<Result<StreamPtr>>
//   mux->Handle("cmd/hyagent/+/req/hb", http);
//   mux->Handle("cmd/hyagent/+/req/hb/+", http);
//   ...
//   co_await http->Close(bound);  // ends the exchanges in flight
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "async/task_group.hpp"
#include "encoding/json/reader.hpp"
#include "net/mqtt/client.hpp"
#include "net/mqtt/http_client.hpp"

namespace hya::mqtt {

// One record of the HTTP exchange protocol. In its JSON form the members come in
// this order, and every member except "Id" is left out when it is empty, zero
// or false; member names are read without regard to case.
struct HTTP {
  std::string SessionId;  // default: ResTopic
  std::string ResTopic;   // default: the request's topic + "/res"
  std::string ResURL;     // set: the response body is uploaded there with PUT
  std::string Error;      // in an answer: the failure that ended the exchange
  std::map<std::string, std::string> Header;  // request headers, or the first value of each response header
  std::uint32_t Id = 0;
  std::string Method;  // set: the record opens an exchange
  bool More = false;   // more body chunks follow
  std::int64_t Size = 0;  // the body's length; in answers -1 when unknown
  std::string Status;     // "200 OK"
  int StatusCode = 0;
  std::string URL;   // "/..." is taken relative to BaseURL
  std::string Unit;  // one chunk of body (bytes; standard Base64 in JSON)

  static constexpr auto Fields() {
    return std::tuple{json::F("SessionId", &HTTP::SessionId), json::F("ResTopic", &HTTP::ResTopic),
                      json::F("ResURL", &HTTP::ResURL),       json::F("Error", &HTTP::Error),
                      json::F("Header", &HTTP::Header),       json::F("Id", &HTTP::Id),
                      json::F("Method", &HTTP::Method),       json::F("More", &HTTP::More),
                      json::F("Size", &HTTP::Size),           json::F("Status", &HTTP::Status),
                      json::F("StatusCode", &HTTP::StatusCode), json::F("URL", &HTTP::URL),
                      json::F("Unit", &HTTP::Unit)};
  }
};

// The JSON form; with headerValues false every header value is written empty
// (for log lines, which must not carry credentials).
std::string EncodeHTTP(const HTTP& r, bool headerValues = true);
Result<HTTP> DecodeHTTP(std::string_view text);

class httpSession;

class BridgeHTTP final : public Handler, public std::enable_shared_from_this<BridgeHTTP> {
 public:
  // Set before serving.
  HTTPClient Remote;    // performs the requests; its Dial makes their connections
  HTTPClient Redirect;  // uploads to "ResURL"; TCP unless its Dial is set
  std::shared_ptr<mqtt::Publisher> Publisher;  // publishes the answer records (QoS 0)
  std::string BaseURL;  // prefixed to a "URL" that begins with "/"
  LogFunc Log;          // diagnostic lines; empty: nowhere

  // Handles one record: opens an exchange on a task of its own, or hands a
  // continuation to its exchange, waiting while that exchange's queue is full.
  Task<> ServeMQTT(Context ctx, mqttio::Text m) override;

  // Ends every exchange and waits for them, at most bound; true when all ended.
  // Records that arrive later are dropped.
  Task<bool> Close(Clock::duration bound);

  // The number of open exchanges.
  std::size_t Sessions() const;

 private:
  static Task<> exchange(std::shared_ptr<BridgeHTTP> self, std::shared_ptr<httpSession> s, Context msgCtx, HTTP rq);
  // Performs the request; the exchange's last record, or the failure that ended it.
  Task<Result<HTTP>> perform(const Context& ctx, std::shared_ptr<httpSession> s, HTTP& rq);
  void log(std::string_view line) const;

  TaskGroup tasks_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<httpSession>> session_;
};

}  // namespace hya::mqtt
