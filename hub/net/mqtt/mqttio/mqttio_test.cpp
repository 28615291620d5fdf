#include "net/mqtt/mqttio/mqttio.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include "async/socket_stream.hpp"
#include "net/pipe/pipe.hpp"
#include "testing/memory_stream.hpp"

namespace hya::mqttio {
namespace {

using namespace std::string_literals;

using testing::MemoryStream;

Result<ControlPacket> DecodeBytes(std::string bytes, int* reads = nullptr) {
  MemoryStream s(std::move(bytes));
  Decoder d(s);
  auto r = RunSync(d.Decode());
  if (reads) *reads = s.reads;
  return r;
}

std::string Length(std::size_t n) {
  std::string b;
  catSize(b, n);
  return b;
}

TEST(RemainingLength, EncodesSevenBitsAByteLeastSignificantFirst) {
  struct Case {
    std::size_t n;
    std::string bytes;
  } cases[] = {
      {0, "\x00"s}, {127, "\x7f"}, {128, "\x80\x01"}, {16383, "\xff\x7f"}, {16384, "\x80\x80\x01"},
      {200000, "\xc0\x9a\x0c"}, {268435455, "\xff\xff\xff\x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(Length(c.n), c.bytes) << c.n;
}

TEST(Deserialize, LimitIsCheckedOnTheRunningSumBeforeTheBodyIsRead) {
  int reads = 0;
  // 200,000 bytes: a PUBLISH of topic "t" and the rest payload.
  std::string body = "\x00\x01t"s + std::string(200000 - 3, 'p');
  auto ok = DecodeBytes("\x30"s + Length(200000) + body, &reads);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Text.Body.size(), 200000u - 3);
  // The first two bytes, two more length bytes, the topic's length and topic,
  // then the payload in reads that each fill a buffer grown sixteen-fold after
  // a read that filled it (from 1 kB: 1, 17 kB, the rest).
  EXPECT_EQ(reads, 1 + 2 + 2 + 3);

  EXPECT_EQ(DecodeBytes("\x30"s + Length(200001) + body + "x", &reads).error(), ErrOversized);
  EXPECT_EQ(reads, 3);  // nothing of the body was read
  // Many continuation bytes are fine while the sum stays small.
  EXPECT_TRUE(DecodeBytes("\xc0\x80\x80\x80\x80\x80\x00"s));
  EXPECT_EQ(DecodeBytes("\xc0\xff\xff\xff\x7f"s).error(), ErrOversized);
}

TEST(Deserialize, StreamEndsAndErrors) {
  struct Case {
    std::string bytes;
    Error error;
  } cases[] = {
      {"", ErrEof},
      {"\x30", ErrUnexpectedEof},
      {"\x30\x80", ErrMalformed},          // inside the length
      {"\x30\x05\x00\x01t", ErrMalformed}, // inside the body
      {"\x00\x00"s, ErrMalformed},
      {"\xf0\x00"s, ErrMalformed},
      {"\x32\x03\x00\x01t"s, ErrMalformed},       // QoS 1 without identifier
      {"\x10\x02\x00\x04"s, ErrMalformed},        // short protocol name
      {"\x10\x07\x00\x04MQTT\x03"s, ErrMalformed},  // protocol level 3
      {"\x82\x05\x00\x01\x00\x05x"s, ErrMalformed},
      // A long PUBLISH, whose payload is read into place: a topic longer than the packet, a stream ending in the payload.
      {"\x30"s + Length(5000) + "\xff\xff" + std::string(4998, 'x'), ErrMalformed},
      {"\x32"s + Length(5000) + "\x00\x01t\x00\x07" + std::string(100, 'x'), ErrMalformed},
  };
  for (const auto& c : cases) {
    auto r = DecodeBytes(c.bytes);
    ASSERT_FALSE(r) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(r.error(), c.error) << ::testing::PrintToString(c.bytes) << " " << r.error().Text();
  }
}

TEST(Decode, PacketsByType) {
  auto ping = DecodeBytes("\xc0\x00"s);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->Type, PINGREQ);
  EXPECT_TRUE(ping->Text.Body.empty());

  auto q1 = DecodeBytes("\x32\x09\x00\x03" "a/b\x01\x02xy"s);
  ASSERT_TRUE(q1);
  EXPECT_EQ(q1->Text, (Text{"a/b", "xy", 1, 0x0102}));

  auto q0 = DecodeBytes("\x30\x07\x00\x03" "a/bxy"s);
  ASSERT_TRUE(q0);
  EXPECT_EQ(q0->Text, (Text{"a/b", "xy", 0, 0}));

  // Only the QoS 2 bit: read as QoS 0, the identifier bytes start the payload.
  auto q2 = DecodeBytes("\x34\x09\x00\x03" "a/b\x01\x02xy"s);
  ASSERT_TRUE(q2);
  EXPECT_EQ(q2->Text, (Text{"a/b", "\x01\x02xy", 0, 0}));

  auto conn = DecodeBytes("\x10\x13\x00\x04MQTT\x04\xc2\x00\x3c\x00\x01" "c\x00\x01u\x00\x01p"s);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Config, (Config{.Clean = true, .KeepAlive = 60, .ClientId = "c", .User = "u", .Password = "p"}));

  auto will = DecodeBytes("\x10\x14\x00\x04MQTT\x04\x0c\x00\x00\x00\x01" "c\x00\x01w\x00\x02m!"s);
  ASSERT_TRUE(will);
  EXPECT_EQ(will->Config, (Config{.QoS = 1, .ClientId = "c", .Topic = "w", .Will = "m!"}));

  auto sub = DecodeBytes("\x82\x0c\x00\x05\x00\x03" "a/#\x01\x00\x01" "b\x00"s);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->Text.Id, 5);
  EXPECT_EQ(sub->Subs, (std::vector<std::string>{"a/#", "b"}));
  EXPECT_EQ(sub->Text.Body, Bytes("\x01\x00"s));

  auto unsub = DecodeBytes("\xa2\x05\x00\x06\x00\x01x"s);
  ASSERT_TRUE(unsub);
  EXPECT_EQ(unsub->Type, UNSUBSCRIBE);
  EXPECT_EQ(unsub->Subs, std::vector<std::string>{"x"});

  for (std::uint8_t type : {PUBACK, PUBREC, PUBREL, PUBCOMP, SUBACK, UNSUBACK}) {
    auto r = DecodeBytes(std::string{static_cast<char>(type << 4), '\x02', '\x12', '\x34'});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Type, type);
    EXPECT_EQ(r->Text.Id, 0x1234);
  }
}

TEST(Encode, ExactBytesAndWriteCounts) {
  struct Case {
    const char* name;
    std::function<Task<Error>(Encoder&)> op;
    std::vector<std::string> writes;
  } cases[] = {
      {"publish qos1 with payload", [](Encoder& e) { return e.Publish(0x02, {"t", "abc", 1, 7}); },
       {"\x32\x08\x00\x01t\x00\x07"s, "abc"}},
      {"publish qos0 empty", [](Encoder& e) { return e.Publish(0, {"t", {}, 0, 7}); }, {"\x30\x03\x00\x01t"s}},
      {"connect", [](Encoder& e) { return e.Connect({.Clean = true, .KeepAlive = 30, .ClientId = "x"}); },
       {"\x10\x0d\x00\x04MQTT\x04\x02\x00\x1e\x00\x01x"s}},
      {"connect with everything",
       [](Encoder& e) { return e.Connect({.QoS = 2, .ClientId = "c", .Topic = "w", .Will = "m", .User = "u", .Password = "p"}); },
       {"\x10\x19\x00\x04MQTT\x04\xd4\x00\x00\x00\x01" "c\x00\x01w\x00\x01m\x00\x01u\x00\x01p"s}},
      {"connack", [](Encoder& e) { return e.Connack(1, 5); }, {"\x20\x02\x01\x05"s}},
      {"puback", [](Encoder& e) { return e.Puback(0x0102); }, {"\x40\x02\x01\x02"s}},
      {"subscribe", [](Encoder& e) { return e.Subscribe(2, 1, {"a/#", "b"}); },
       {"\x82\x0c\x00\x02\x00\x03" "a/#\x01\x00\x01" "b\x01"s}},
      {"suback", [](Encoder& e) { return e.Suback(2, "\x01\x80"); }, {"\x90\x04\x00\x02\x01\x80"s}},
      {"unsuback", [](Encoder& e) { return e.Unsuback(9); }, {"\xb0\x02\x00\x09"s}},
      {"ping", [](Encoder& e) { return e.Ping(); }, {"\xc0\x00"s}},
      {"pong", [](Encoder& e) { return e.Pong(); }, {"\xd0\x00"s}},
      {"disconnect", [](Encoder& e) { return e.Disconnect(); }, {"\xe0\x00"s}},
  };
  for (const auto& c : cases) {
    MemoryStream s;
    Encoder e(s);
    EXPECT_FALSE(RunSync(c.op(e))) << c.name;
    EXPECT_EQ(s.writes, c.writes) << c.name;
  }
}

TEST(Encode, RoundTripsThroughTheDecoder) {
  MemoryStream s;
  Encoder e(s);
  std::string big(70000, 'z');
  ASSERT_FALSE(RunSync(e.Publish(0x02, {"a/b", Bytes(big), 1, 65535})));
  auto r = DecodeBytes(s.Written());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Text, (Text{"a/b", Bytes(big), 1, 65535}));
}

// Whole packets taken straight from read-ahead bytes, and what is left to the
// stream's decoder (which reads more, or reports the fault).
TEST(FramePacket, FramesOnlyAWholePacketWithinTheLimits) {
  struct Case {
    std::string bytes;
    std::size_t size;  // 0: not framed
  } cases[] = {
      {"", 0},
      {"\xc0"s, 0},
      {"\xc0\x00"s, 2},
      {"\xc0\x00\xd0\x00"s, 2},  // the first of two
      {"\x30\x05\x00\x01t"s, 0},  // the body not all there
      {"\x30\x05\x00\x01tab"s, 7},
      {"\x30\x80"s, 0},  // inside the length
      {"\x30\x80\x01"s + std::string(128, 'x'), 131},
      {"\xc0\x80\x80\x80\x80\x00"s, 0},  // five length bytes
      {"\x30"s + Length(kMaxRemaining + 1) + std::string(kMaxRemaining + 1, 'x'), 0},
  };
  for (const auto& c : cases) {
    auto f = FramePacket(c.bytes);
    EXPECT_EQ(f ? f->size : 0, c.size) << ::testing::PrintToString(c.bytes);
    if (f) { EXPECT_EQ(1 + Length(f->remaining.size()).size() + f->remaining.size(), f->size); }
  }
  const std::string two = "\x32\x09\x00\x03" "a/b\x01\x02xy\xc0\x00"s;
  auto f = FramePacket(two);
  ASSERT_TRUE(f);
  auto p = DecodePacket(f->first, f->remaining);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Text, (Text{"a/b", "xy", 1, 0x0102}));
}

// A batch larger than a socket takes at once: the write that does not wait
// stops part way, and Flush writes the rest, in order, while the peer reads.
TEST(Encode, TryFlushWritesWhatTheSocketTakesAndFlushTheRest) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  StreamPtr writer = AdoptSocket(fds[0], {"unix", "w"}, {"unix", "r"});
  StreamPtr reader = AdoptSocket(fds[1], {"unix", "r"}, {"unix", "w"});
  Encoder e(*writer);
  std::vector<Text> sent;
  for (std::uint16_t i = 1; i <= 64; ++i) {
    sent.push_back({"t/" + std::to_string(i), Bytes(std::string(8192, static_cast<char>('a' + i % 26))), 1, i});
    e.AddPublish(0x02, sent.back());
  }
  auto all = e.TryFlush();
  ASSERT_TRUE(all);
  EXPECT_FALSE(*all) << "the socket took half a megabyte at once";

  auto got = asio::co_spawn(IoExecutor(), [](StreamPtr s, std::size_t n) -> Task<std::vector<Text>> {
    Decoder d(*s);
    std::vector<Text> texts;
    while (texts.size() < n) {
      auto p = co_await d.Decode();
      if (!p) break;
      texts.push_back(p->Text);
    }
    co_return texts;
  }(reader, sent.size()), asio::use_future);
  EXPECT_FALSE(RunSync(e.Flush()));
  EXPECT_EQ(got.get(), sent);
  EXPECT_EQ(e.Gathered(), 0u);
}

// The client handshake against a peer on the in-process pipe.
TEST(Connect, CompletesOnAnyConnackAndFailsOnOtherPackets) {
  for (auto [answer, expected] : {std::pair{"\x20\x02\x00\x05"s, Error{}}, std::pair{"\xd0\x00"s, ErrMalformed}}) {
    auto [client, server] = pipe::NewPair({"in", "c"}, {"in", "s"});
    auto peer = asio::co_spawn(IoExecutor(), [](StreamPtr s, std::string answer) -> Task<Result<ControlPacket>> {
      Decoder d(*s);
      auto p = co_await d.Decode();
      co_await s->Write(asio::buffer(answer));
      co_return p;
    }(server, answer), asio::use_future);
    EXPECT_EQ(RunSync(Connect(*client, {.Clean = true, .ClientId = "x"})), expected);
    auto got = peer.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Config.ClientId, "x");
  }
}

}  // namespace
}  // namespace hya::mqttio
