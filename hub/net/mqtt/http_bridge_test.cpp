/*
 * Tests the HTTP record codec, the BridgeHTTP exchange protocol and the TLS path of HTTPClient.
 * The fixture wires a bridge to a loopback HTTPServer, whose Route answers by request target, and
 * to a Publisher whose resend queue stands where a network writer would read. Send awaits
 * ServeMQTT for one record, and Next, NextText and NextObject take the records the bridge
 * published, each within a time bound. Helpers such as S, N, Unit and Logged inspect those records
 * and the captured log lines. TearDown closes the bridge and checks that no session is left, so
 * every test must let its exchanges end.
 */
#include "net/mqtt/http_bridge.hpp"

#include <optional>
#include <set>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "encoding/base64/base64.hpp"
#include "encoding/json/json.hpp"
#include "net/mqtt/bridge.hpp"
#include "net/dial/tls.hpp"
#include "testing/dial_fixture.hpp"
#include "testing/fault_stream.hpp"
#include "testing/http_server.hpp"
#include "testing/memory_stream.hpp"

namespace hya::mqtt {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
using testing::HTTPServer;

// The topic ends in "json", the one encoding the bridge accepts. Answers go to this topic plus
// "/res", which is also the default SessionId seen in the expected records.
const std::string kTopic = "cmd/hyagent/thing/req/hb/json";
const std::string kResTopic = kTopic + "/res";

std::string B64(std::string_view s) { return base64::StdEncode(s); }

// A body whose every 100,000-byte chunk differs from the others.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  // The letter at byte i also shifts by one for each full 100,000 bytes before it. Chunk k is
  // therefore the first chunk shifted by k*100001 % 26, which is 5k % 26: byte 0 is 'a' and byte
  // 100,000 is 'f'. Neighbouring chunks thus differ at every position, so a chunk sent twice or
  // out of order shows.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i + i / 100000) % 26);
  return s;
}

// Equal bodies, or where they part: large bodies are not printed whole.
::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  // The index is measured in got; when got is a prefix of want, the mismatch is at got.size().
  const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
  return ::testing::AssertionFailure() << got.size() << " bytes, want " << want.size() << "; first difference at " << at;
}

TEST(HTTPRecord, EncodesMembersInOrderAndLeavesOutEmptyOnes) {
  // Headers are given as B then A. The expected text lists A first because the std::map keeps its
  // keys sorted.
  HTTP full{.SessionId = "s", .ResTopic = "t", .ResURL = "http://u/", .Error = "e", .Header = {{"B", "2"}, {"A", "1"}},
            .Id = 7, .Method = "GET", .More = true, .Size = -1, .Status = "200 OK", .StatusCode = 200, .URL = "/x",
            .Unit = "hi"};
  struct Case {
    HTTP r;
    bool headerValues;
    std::string want;
  };
  // The second case keeps the header name but writes its value empty. The third shows that Id is
  // written even when zero, while every other empty member is left out.
  const std::vector<Case> cases = {
      {full, true,
       R"({"SessionId":"s","ResTopic":"t","ResURL":"http://u/","Error":"e","Header":{"A":"1","B":"2"},"Id":7,)"
       R"("Method":"GET","More":true,"Size":-1,"Status":"200 OK","StatusCode":200,"URL":"/x","Unit":"aGk="})"},
      {HTTP{.Header = {{"Authorization", "secret"}}, .Id = 3}, false, R"({"Header":{"Authorization":""},"Id":3})"},
      {HTTP{}, true, R"({"Id":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeHTTP(c.r, c.headerValues), c.want);
}

TEST(HTTPRecord, DecodesMemberNamesWithoutRegardToCase) {
  // Member names in every letter case must land in the right fields; Unit's Base64 text must
  // arrive decoded in r->Unit.
  auto r = DecodeHTTP(R"({"sessionid":"s","METHOD":"POST","unit":"aGVsbG8=","more":true,"SIZE":10,"id":4,)"
                      R"("header":{"Content-Type":"text/plain"},"resurl":"http://u/","Url":"/x"})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->SessionId, "s");
  EXPECT_EQ(r->Method, "POST");
  EXPECT_EQ(r->Unit, "hello");
  EXPECT_TRUE(r->More);
  EXPECT_EQ(r->Size, 10);
  EXPECT_EQ(r->Id, 4u);
  EXPECT_EQ(r->Header, (std::map<std::string, std::string>{{"Content-Type", "text/plain"}}));
  EXPECT_EQ(r->ResURL, "http://u/");
  EXPECT_EQ(r->URL, "/x");
  // Each input must be rejected: a Unit that is not Base64, an Id below zero for the unsigned
  // field, a string where a bool belongs, an array instead of an object, and cut-off JSON.
  for (const char* bad : {R"({"Unit":"not base64!"})", R"({"Id":-1})", R"({"More":"yes"})", "[1]", "{"})
    EXPECT_FALSE(DecodeHTTP(bad)) << bad;
}

// The bridge against a loopback HTTP server, its answers read from the
// publisher's queue as the client's writer would take them.
class BridgeHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    publisher_ = std::make_shared<Publisher>(64, 3);  // room for every record a test causes
    // The publisher is put online, then resend over an encoder on the memory sink yields the queue
    // that Next reads answers from.
    publisher_->setOnline(true);
    mqttio::Encoder enc(sink_);
    auto q = RunSync(publisher_->resend(enc));
    ASSERT_TRUE(q);
    out_ = *q;
    server_ = std::make_unique<HTTPServer>([this](const HTTPServer::Request& rq, HTTPServer::tcp::socket& s) { Route(rq, s); });
    bridge_ = std::make_shared<BridgeHTTP>();
    bridge_->Publisher = publisher_;
    bridge_->BaseURL = server_->URL();
    // Lines are stored under mu_ because Logged and AllLogged read the same vector from the test
    // body.
    bridge_->Log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
  }
  void TearDown() override {
    // Close runs before the server stops, so exchanges still waiting on the server end through
    // cancellation rather than through a dropped connection.
    EXPECT_TRUE(RunSync(bridge_->Close(5s)));
    EXPECT_EQ(bridge_->Sessions(), 0u);
    server_->Stop();
    publisher_->setOnline(false);
  }

  void Route(const HTTPServer::Request& rq, HTTPServer::tcp::socket& s) {
    const std::string target(rq.target());
    // Two X-Multi values and a lower-case content-type check that answers carry only the first
    // value of each header, under its canonical name.
    if (target == "/status") {
      HTTPServer::Answer(s, 200, "ok", {{"X-Multi", "first"}, {"X-Multi", "second"}, {"content-type", "text/plain"}});
    } else if (target == "/big") {
      // 250,000 bytes gives three chunks: 100,000, 100,000 and 50,000.
      HTTPServer::Answer(s, 200, Pattern(250000));
    } else if (target == "/chunked") {
      // A chunked answer has no length, so the bridge reports Size -1.
      HTTPServer::Raw(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    } else if (target == "/echo" || target == "/report") {
      HTTPServer::Answer(s, 200, target == "/echo" ? rq.body() : "payload");
    } else if (target == "/upload") {
      HTTPServer::Answer(s, uploadStatus_, uploadStatus_ == 200 ? "" : "denied");
    } else if (target == "/cut") {
      // This promises 1,000 bytes, sends 10, then closes, so reading the body meets an early end.
      HTTPServer::Raw(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
      s.shutdown(HTTPServer::tcp::socket::shutdown_both);
    } else if (target == "/drop") {
      s.shutdown(HTTPServer::tcp::socket::shutdown_both);
    } else if (target == "/hang") {
      HTTPServer::Hold(s);
    } else {
      HTTPServer::Answer(s, 404, "");
    }
  }

  void Send(const bj::object& rq, const std::string& topic = kTopic, Context ctx = Context()) {
    // The awaited call only queues or starts work; answers are read afterwards from the
    // publisher's queue through Next.
    RunSync(bridge_->ServeMQTT(ctx, {topic, json::Write(rq), 0, 0}));
  }
  // The next published record, or nullopt after bound.
  std::optional<mqttio::Text> Next(Clock::duration bound = 5s) {
    // Select races the queue against a timer; index 1 means the timer won and nothing was
    // published in time.
    auto r = RunSync(Select(Recv(*out_), After(bound)));
    if (r.index() == 1) return std::nullopt;
    return std::get<0>(r);
  }
  // The next record's JSON text, on the answer topic.
  std::string NextText(const std::string& topic = kResTopic) {
    auto m = Next();
    // A marker text lets the comparison fail visibly instead of dereferencing an empty optional.
    if (!m) return "<nothing>";
    EXPECT_EQ(m->Topic, topic);
    EXPECT_EQ(m->QoS, 0);
    return std::string(m->Body.View());
  }
  bj::object NextObject() {
    std::string text = NextText();
    boost::system::error_code ec;
    bj::value v = bj::parse(text, ec);
    EXPECT_FALSE(ec) << text;
    // A record that is not an object becomes an empty one, so later lookups yield "<absent>" or
    // -999 rather than throwing.
    return v.is_object() ? v.get_object() : bj::object();
  }
  // A member's text or number; "<absent>" and -999 when it is missing or of another kind.
  static std::string S(const bj::object& r, std::string_view key) {
    auto* v = r.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : "<absent>";
  }
  static std::int64_t N(const bj::object& r, std::string_view key) {
    auto* v = r.if_contains(key);
    // Only whole numbers that fit int64 count; other kinds give -999.
    return v && v->is_int64() ? v->get_int64() : -999;
  }
  static std::string Unit(const bj::object& r) {
    auto* u = r.if_contains("Unit");
    if (!u) return "";
    // A missing Unit means an empty body; undecodable Base64 gives a marker text that no expected
    // body equals.
    return base64::StdDecode(u->as_string()).value_or("<bad base64>");
  }
  bool Logged(std::string_view want, bool prefix = false) {
    std::lock_guard lock(mu_);
    // Prefix matching serves messages whose tail varies, such as parser or connect errors.
    return std::any_of(log_.begin(), log_.end(), [&](const std::string& l) { return prefix ? l.starts_with(want) : l == want; });
  }
  std::string AllLogged() {
    std::lock_guard lock(mu_);
    std::string all;
    // Each line is cut to 300 characters so a failure message stays readable even when a line
    // carries a large body.
    for (const auto& l : log_) all += l.substr(0, 300) + "\n";
    return all;
  }

  testing::MemoryStream sink_;
  std::shared_ptr<Publisher> publisher_;
  std::shared_ptr<Queue<mqttio::Text>> out_;
  std::unique_ptr<HTTPServer> server_;
  std::shared_ptr<BridgeHTTP> bridge_;
  unsigned uploadStatus_ = 200;
  std::mutex mu_;
  std::vector<std::string> log_;
};

// Through the dispatch table, to the sentinel base address whose connections
// the injected dial makes; the whole small body comes in the one answer.
TEST_F(BridgeHTTPTest, GetOfStatusAnswersOnTheReplyTopicInOneRecord) {
  std::mutex dialMu;
  std::vector<std::string> dialed;
  // The sentinel base address is never contacted: the injected Dial records the network and
  // address it was asked for, then connects to the test server. The request must still carry the
  // sentinel as its Host header.
  bridge_->BaseURL = "http://127.0.0.255:54321";
  bridge_->Remote.Dial = [&, address = server_->Address()](Context ctx, std::string network, std::string to) -> Task<Result<StreamPtr>> {
    {
      std::lock_guard lock(dialMu);
      dialed.push_back(network + " " + to);
    }
    co_return co_await DialTCP(ctx, "tcp", address);
  };
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("cmd/hyagent/+/req/hb", bridge_);
  mux->Handle("cmd/hyagent/+/req/hb/+", bridge_);
  const std::string rq = R"({"Method":"GET","URL":"/status","Id":7,"Header":{"Authorization":"secret"}})";
  RunSync(mux->ServeMQTT(Context(), {kTopic, rq, 0, 0}));

  // Id 8 is the opening Id 7 plus one. The body "ok" fits in one chunk, so there is no More
  // member. Only the first X-Multi value appears, and Content-Length comes from the server's
  // answer.
  EXPECT_EQ(NextText(), R"({"SessionId":")" + kResTopic + R"(","Header":{"Content-Length":"2","Content-Type":"text/plain",)"
                            R"("X-Multi":"first"},"Id":8,"Size":2,"Status":"200 OK","StatusCode":200,"Unit":"b2s="})");
  // The session is already removed when its last record can be read.
  EXPECT_EQ(bridge_->Sessions(), 0u);  // over before its last record went out
  EXPECT_TRUE(RunSync(mux->Close(5s)));
  {
    std::lock_guard lock(dialMu);
    EXPECT_EQ(dialed, std::vector<std::string>{"tcp 127.0.0.255:54321"});
  }
  auto seen = server_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method_string(), "GET");
  EXPECT_EQ(seen[0].target(), "/status");
  EXPECT_EQ(seen[0]["Host"], "127.0.0.255:54321");
  EXPECT_EQ(seen[0]["Authorization"], "secret");
  // The log shows the request with its header names but not their values.
  EXPECT_TRUE(Logged(R"({"Header":{"Authorization":""},"Id":7,"Method":"GET","URL":"/status"})")) << AllLogged();
  EXPECT_EQ(AllLogged().find("secret"), std::string::npos);
}

TEST_F(BridgeHTTPTest, LargeBodyComesInChunksEachAfterThePeerAsks) {
  const std::string body = Pattern(250000);
  // With Id 20, answers must carry 21, 23 and 25, and the peer's asks carry 22 and 24.
  Send({{"Method", "GET"}, {"URL", "/big"}, {"Id", 20}});
  auto first = NextObject();
  EXPECT_EQ(N(first, "Id"), 21);
  EXPECT_EQ(S(first, "Status"), "200 OK");
  EXPECT_EQ(N(first, "StatusCode"), 200);
  EXPECT_EQ(N(first, "Size"), 250000);
  EXPECT_EQ(S(first["Header"].as_object(), "Content-Length"), "250000");
  EXPECT_TRUE(first.contains("More") && first["More"] == true);
  EXPECT_TRUE(SameBytes(Unit(first), body.substr(0, 100000)));
  // A 200 ms wait with nothing published shows the bridge holds the next chunk until asked.
  EXPECT_FALSE(Next(200ms)) << "the second chunk went out before the peer asked";

  struct Want {
    int id;
    bool more;
    std::string unit;
  };
  const std::vector<Want> rest = {{23, true, body.substr(100000, 100000)}, {25, false, body.substr(200000)}};
  int ask = 22;
  for (const auto& w : rest) {
    // A record with the SessionId and no Unit asks for the next response chunk. ask grows by 2 to
    // stay between the answer ids.
    Send({{"SessionId", kResTopic}, {"Id", ask}});
    ask += 2;
    auto r = NextObject();
    EXPECT_EQ(N(r, "Id"), w.id);
    EXPECT_EQ(r.contains("More"), w.more);
    // Only the first answer carries the status, size and headers; later chunks carry body bytes
    // alone.
    for (const char* gone : {"Status", "StatusCode", "Size", "Header"}) EXPECT_FALSE(r.contains(gone)) << gone;
    EXPECT_TRUE(SameBytes(Unit(r), w.unit));
  }
}

TEST_F(BridgeHTTPTest, AnswerOfUnknownLengthIsOneRecordWithoutBody) {
  Send({{"Method", "GET"}, {"URL", "/chunked"}, {"Id", 1}});
  // The answer holds only status and Size -1, with no Unit and no More.
  EXPECT_EQ(NextText(), R"({"SessionId":")" + kResTopic +
                            R"(","Id":2,"Size":-1,"Status":"200 OK","StatusCode":200})");
}

// Records the bridge refuses are only logged: nothing is published, no request made.
TEST_F(BridgeHTTPTest, RefusedRecordsAreLoggedOnly) {
  struct Case {
    std::string topic, payload, want;
    bool prefix;
  };
  // Four refusals: a topic whose last part is not "json", JSON that does not parse, a Unit that is
  // not Base64, and a continuation for a session that does not exist. The parser's message varies,
  // so the second case matches by prefix.
  const std::vector<Case> cases = {
      {"cmd/hyagent/thing/req/hb/cbor", R"({"Method":"GET","URL":"/status"})", "bridge-http: Unsupported on Vista", false},
      {kTopic, "{not json", "bridge-http: json: ", true},
      {kTopic, R"({"Method":"GET","URL":"/status","Unit":"***"})", "bridge-http: json: illegal base64 data in field Unit", false},
      {kTopic, R"({"SessionId":"gone","Id":5,"More":true})", "no session for gone 5", false},
  };
  for (const auto& c : cases) {
    RunSync(bridge_->ServeMQTT(Context(), {c.topic, c.payload, 0, 0}));
    EXPECT_TRUE(Logged(c.want, c.prefix)) << c.want << "\n" << AllLogged();
  }
  EXPECT_EQ(out_->Size(), 0u);
  EXPECT_EQ(bridge_->Sessions(), 0u);
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(BridgeHTTPTest, SecondOpeningOfARunningSessionIsIgnored) {
  Send({{"Method", "GET"}, {"URL", "/big"}, {"SessionId", "s"}, {"Id", 1}});
  auto first = NextObject();
  EXPECT_EQ(N(first, "Id"), 2);
  // The second opening reuses SessionId "s" while the first exchange still runs; it must start no
  // request and publish nothing.
  Send({{"Method", "GET"}, {"URL", "/status"}, {"SessionId", "s"}, {"Id", 50}});
  Send({{"SessionId", "s"}, {"Id", 3}});
  // Id 3 asks the running exchange for its next chunk, so the answer is 4.
  auto second = NextObject();  // the first exchange's next chunk, nothing of the second opening
  EXPECT_EQ(S(second, "SessionId"), "s");
  EXPECT_EQ(N(second, "Id"), 4);
  EXPECT_TRUE(SameBytes(Unit(second), Pattern(250000).substr(100000, 100000)));
  auto seen = server_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target(), "/big");
}

// The body goes to "ResURL" with the answer's length, or chunked when it has none.
TEST_F(BridgeHTTPTest, ResponseBodyIsUploadedToResURL) {
  struct Case {
    unsigned status;
    std::string url, want, body, length;
  };
  // A refused upload ends the exchange with an Error that quotes the status and the upload's body.
  // A successful upload gives a final record without Unit, because the body went to ResURL. An
  // answer of unknown length is uploaded with chunked encoding.
  const std::vector<Case> cases = {
      {403, "/report", R"({"SessionId":"up","Error":"Upload to ResURL: HTTP 403 Forbidden: denied","Id":2})", "payload", "7"},
      {200, "/report", R"({"SessionId":"up","Header":{"Content-Length":"7"},"Id":2,"Size":7,"Status":"200 OK","StatusCode":200})",
       "payload", "7"},
      {200, "/chunked", R"({"SessionId":"up","Id":2,"Size":-1,"Status":"200 OK","StatusCode":200})", "hello", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + std::to_string(c.status));
    uploadStatus_ = c.status;
    const std::size_t before = server_->Requests().size();
    Send({{"Method", "GET"}, {"URL", c.url}, {"ResURL", server_->URL() + "/upload"}, {"SessionId", "up"}, {"Id", 1}});
    EXPECT_EQ(NextText(), c.want);
    auto seen = server_->Requests();
    // Two requests per case: the GET to the source and the PUT to ResURL.
    ASSERT_EQ(seen.size(), before + 2);
    const auto& put = seen.back();
    EXPECT_EQ(put.method_string(), "PUT");
    EXPECT_EQ(put.target(), "/upload");
    EXPECT_EQ(put["Content-Length"], c.length);
    EXPECT_EQ(put["Transfer-Encoding"], c.length.empty() ? "chunked" : "");
    EXPECT_EQ(put.body(), c.body);
  }
}

// A body announced with "Size" 10 and sent as two records of 5 bytes: chunked
// without a Content-Length header, with exactly that length when one is given.
TEST_F(BridgeHTTPTest, RequestBodyFlowsFromRecordsIntoTheRequest) {
  for (bool withLength : {false, true}) {
    SCOPED_TRACE(withLength ? "Content-Length" : "chunked");
    // Each run uses its own SessionId so the second opening is not mistaken for the first run's
    // session.
    const std::string sid = withLength ? "length" : "chunked";
    bj::object open{{"Method", "POST"}, {"URL", "/echo"}, {"SessionId", sid}, {"Size", 10},
                    {"Unit", B64("hello")}, {"More", true}, {"Id", 1}};
    if (withLength) open["Header"] = bj::object{{"Content-Length", "10"}};
    Send(open);
    // An opening with More true is answered by a record carrying only SessionId and Id; it asks
    // the peer for the next body chunk.
    EXPECT_EQ(NextText(), R"({"SessionId":")" + sid + R"(","Id":2})");  // asks for the next chunk
    Send({{"SessionId", sid}, {"Unit", B64("world")}, {"Id", 3}});
    auto answer = NextObject();
    EXPECT_EQ(N(answer, "Id"), 4);
    EXPECT_EQ(N(answer, "StatusCode"), 200);
    EXPECT_TRUE(SameBytes(Unit(answer), "helloworld"));
    auto seen = server_->Requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().body(), "helloworld");
    // A Content-Length the peer gives is forwarded. Without it the body goes chunked, though
    // "Size" announced 10.
    EXPECT_EQ(seen.back()["Content-Length"], withLength ? "10" : "");
    EXPECT_EQ(seen.back()["Transfer-Encoding"], withLength ? "" : "chunked");
  }
}

// Every failure after an exchange opened ends it with one "Error" record: never a hang.
TEST_F(BridgeHTTPTest, FailuresEndTheExchangeWithAnErrorRecord) {
  const std::string base = server_->URL();
  struct Case {
    std::string name;
    bj::object rq;
    std::string want;
    bool prefix = false;
    // A zero deadline means a context that is only cancelled; a set one makes the "never answers"
    // case end with a deadline error.
    Clock::duration deadline{};
    // Refused dials, bad headers and foreign schemes fail before the server sees a request, so
    // their count stays 0; the total is checked after each case.
    std::size_t requests = 0;  // that reach the server
  };
  std::vector<Case> cases = {
      {"closes mid-answer", {{"URL", "/cut"}}, "unexpected EOF", false, {}, 1},
      {"closes without answering", {{"URL", "/drop"}}, "Get \"" + base + "/drop\": EOF", false, {}, 1},
      {"never answers", {{"URL", "/hang"}}, "Get \"" + base + "/hang\": context deadline exceeded", false, 300ms, 1},
      {"refused", {{"URL", "http://127.0.0.1:1/x"}}, "Get \"http://127.0.0.1:1/x\": dial tcp 127.0.0.1:1: connect: ", true},
      {"line break in a header", {{"URL", "/status"}, {"Header", bj::object{{"X-A", "1\r\nX-B: 2"}}}},
       "Get \"" + base + "/status\": net/http: invalid header field value for \"X-A\""},
      {"bad Content-Length", {{"URL", "/status"}, {"Header", bj::object{{"Content-Length", "ten"}}}}, "invalid Content-Length \"ten\""},
      {"other scheme", {{"URL", "ftp://127.0.0.1/x"}}, "unsupported protocol scheme \"ftp\""},
  };
  std::size_t requests = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.rq["Method"] = "GET";
    c.rq["Id"] = 10;
    auto [ctx, cancel] = c.deadline == Clock::duration{} ? WithCancel(Context()) : WithTimeout(Context(), c.deadline);
    Send(c.rq, kTopic, ctx);
    auto r = NextObject();
    // Exactly SessionId, Error and Id: a failure record carries nothing else.
    EXPECT_EQ(r.size(), 3u) << json::Write(r);
    EXPECT_EQ(S(r, "SessionId"), kResTopic);
    EXPECT_EQ(N(r, "Id"), 11);
    const std::string got = S(r, "Error");
    if (c.prefix) EXPECT_TRUE(got.starts_with(c.want)) << got;
    else EXPECT_EQ(got, c.want);
    requests += c.requests;
    EXPECT_EQ(server_->Requests().size(), requests);
    // Cancelling after the checks releases each case's context before the next case starts.
    cancel();
  }
}

// A connection that fails part way, in the request or in the answer's body.
TEST_F(BridgeHTTPTest, ConnectionFaultsEndTheExchangeWithAnErrorRecord) {
  struct Case {
    std::string name;
    testing::Faults faults;
    bj::object rq;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"request body write", {.failWrite = 2},
       {{"Method", "POST"}, {"URL", "/echo"}, {"Unit", B64("hello")}, {"Header", bj::object{{"Content-Length", "5"}}}},
       "Post \"" + server_->URL() + "/echo\": testing: injected fault"},
      {"answer body read", {.failRead = 2}, {{"Method", "GET"}, {"URL", "/big"}}, "testing: injected fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each connection the bridge dials is wrapped in a FaultStream that fails at the point the
    // case's Faults name.
    bridge_->Remote.Dial = [faults = c.faults](Context ctx, std::string network, std::string address) -> Task<Result<StreamPtr>> {
      auto conn = co_await DialTCP(ctx, network, address);
      if (!conn) co_return conn;
      co_return std::make_shared<testing::FaultStream>(*conn, faults);
    };
    bj::object rq = c.rq;
    rq["Id"] = 1;
    Send(rq);
    // The expected error is written through json::Write so its quotes are escaped exactly as in
    // the record. The write fault is reported with the method and URL; the read fault is reported
    // without them.
    EXPECT_EQ(NextText(), R"({"SessionId":")" + kResTopic + R"(","Error":)" + json::Write(bj::string(c.want)) + R"(,"Id":2})");
  }
}

TEST_F(BridgeHTTPTest, CloseEndsTheExchangesInFlight) {
  Send({{"Method", "GET"}, {"URL", "/hang"}, {"SessionId", "a"}, {"Id", 1}});
  Send({{"Method", "GET"}, {"URL", "/hang"}, {"SessionId", "b"}, {"Id", 11}});
  // Both requests must reach the server first, so Close has exchanges in flight to cancel.
  ASSERT_TRUE(server_->WaitRequests(2));
  EXPECT_EQ(bridge_->Sessions(), 2u);
  EXPECT_TRUE(RunSync(bridge_->Close(5s)));
  EXPECT_EQ(bridge_->Sessions(), 0u);
  std::set<std::string> ended;
  // The two Error records may come in either order, so they are compared as a set. Their Ids, 2
  // and 12, follow the opening Ids 1 and 11.
  for (int i = 0; i < 2; ++i) ended.insert(NextText());
  const std::string error = R"("Error":"Get \")" + server_->URL() + R"(/hang\": context canceled")";
  EXPECT_EQ(ended, (std::set<std::string>{R"({"SessionId":"a",)" + error + R"(,"Id":2})",
                                          R"({"SessionId":"b",)" + error + R"(,"Id":12})"}));
  // A record after Close must neither be published nor reach the server, which still counts only
  // the two held requests.
  Send({{"Method", "GET"}, {"URL", "/status"}, {"Id", 1}});  // after Close: dropped
  EXPECT_EQ(out_->Size(), 0u);
  EXPECT_EQ(server_->Requests().size(), 2u);
}

// "https" URLs (uploads to a ResURL of the cloud's storage) go over TLS, checked
// against the client's roots and the URL's host name.
TEST(HTTPClientTls, HttpsIsSpokenOverTlsToATrustedServerOnly) {
  testing::Pki pki;
  ASSERT_TRUE(pki.Ok()) << "the openssl tool could not make the test certificates";
  const config::TlsCertificate cert = pki.Pair("server");
  // The peer answers with the request line it read as the body, so the test can see the path and
  // query the client sent. A failed TLS setup ends the peer without an answer.
  testing::Peer server([cert](StreamPtr raw) -> Task<> {
    auto tls = dial::TlsStream::Server(raw, {.certificate = cert});
    if (!tls || co_await (*tls)->Handshake()) co_return;
    std::string request;
    std::array<char, 512> buf;
    // Reading goes on until the blank line that ends the request headers, and stops early if a
    // read fails.
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await (*tls)->Read(asio::buffer(buf));
      if (!n) co_return;
      request.append(buf.data(), *n);
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(line.size()) + "\r\n\r\n" + line;
    (void)co_await (*tls)->Write(asio::buffer(answer));
  });
  auto get = [](HTTPClient client, std::string url) -> Task<Result<std::string>> {
    HTTPRequest req{.Method = "GET", .URL = std::move(url)};  // named: g++ 12 mishandles braced temporaries in co_await
    Context ctx = WithTimeout(Context(), 10s).first;
    auto resp = co_await client.Do(ctx, std::move(req));
    if (!resp) co_return std::unexpected(resp.error());
    std::string body;
    std::array<char, 256> buf;
    for (;;) {
      auto n = co_await (*resp)->Read(asio::buffer(buf));
      // End of stream closes the body normally; any other read failure is returned as the error.
      if (!n && n.error() == ErrEof) co_return body;
      if (!n) co_return std::unexpected(n.error());
      body.append(buf.data(), *n);
    }
  };
  HTTPClient trusting{.RootCAs = pki.Roots()};
  auto body = RunSync(get(trusting, "https://localhost:" + std::to_string(server.Port()) + "/put/here?x=1"));
  ASSERT_TRUE(body) << body.error().Text();
  // Path and query reach the server unchanged in the request line.
  EXPECT_EQ(*body, "GET /put/here?x=1 HTTP/1.1");

  // An empty pool trusts no certificate, so the handshake must fail.
  HTTPClient stranger{.RootCAs = std::make_shared<config::CertificatePool>()};  // trusts nothing
  EXPECT_FALSE(RunSync(get(stranger, "https://localhost:" + std::to_string(server.Port()) + "/")));
  // A server reached under a name its certificate does not carry.
  HTTPClient misnamed{.Dial = [addr = server.Addr()](Context ctx, std::string network, std::string) {
                        return DialTCP(std::move(ctx), std::move(network), addr);
                      },
                      .RootCAs = pki.Roots()};
  EXPECT_TRUE(RunSync(get(misnamed, "https://localhost:" + std::to_string(server.Port()) + "/"))) << "the same server by its name";
  EXPECT_FALSE(RunSync(get(misnamed, "https://other.example/")));
}

}  // namespace
}  // namespace hya::mqtt
