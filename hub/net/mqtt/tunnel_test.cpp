/*
 * Checks the CONNECT packet that NewTunnel writes to a memory stream. Then, through the broker
 * fixture, joins a creator and a connector and relays bytes both ways. It also checks that
 * unknown, reused or malformed tokens are refused and that shutdown ends a creator still waiting.
 */
#include "net/mqtt/tunnel.hpp"

#include <gtest/gtest.h>

#include "testing/broker_fixture.hpp"
#include "testing/memory_stream.hpp"

namespace hya::mqtt {
namespace {

// Writes on one end while the other end reads (a pipe's write returns only once it has been read).
std::string Exchange(const StreamPtr& from, const StreamPtr& to, const std::string& bytes) {
  // The write runs as its own task because it returns only once the other end reads; the 5 s
  // deadline keeps a stalled read from hanging the test.
  auto written = asio::co_spawn(IoExecutor(), from->Write(asio::buffer(bytes)), asio::use_future);
  std::string got(bytes.size(), '\0');
  to->SetReadDeadline(Clock::now() + 5s);
  EXPECT_FALSE(RunSync(ReadFull(*to, asio::buffer(got))));
  EXPECT_EQ(written.wait_for(5s), std::future_status::ready);
  return got;
}

mqttio::Config ConnectorOf(const std::string& id, const std::string& will) {
  return {.Clean = true, .ClientId = id, .Topic = std::string(kTunnelConnect), .Will = will, .User = "sub"};
}

TEST(NewTunnel, WritesACreatorConnectWithTheTokenInItsWill) {
  // The preloaded bytes are the reply that Connect reads after writing its CONNECT.
  testing::MemoryStream s(std::string("\x20\x02\x00\x00", 4));
  auto [will, err] = RunSync(NewTunnel(s, {.Clean = true, .ClientId = "c", .User = "u"}));
  EXPECT_FALSE(err);
  testing::MemoryStream written(s.Written());
  mqttio::Decoder d(written);
  auto connect = RunSync(d.Decode());
  ASSERT_TRUE(connect) << connect.error().Text();
  EXPECT_EQ(connect->Config.Topic, "$hub/tunnel/create");
  EXPECT_EQ(connect->Config.Will, will);
  // The will is {"Token":" (10 characters), the 22-character token and "} (2 characters), so 34.
  EXPECT_EQ(will.size(), 34u);
  EXPECT_EQ(static_cast<std::uint8_t>(s.Written()[9]) & 0x04, 0x04);  // the will flag
  Tunnel t;
  EXPECT_FALSE(json::Unmarshal(will, t));
  EXPECT_EQ(t.Token.size(), 22u);
}

TEST_F(Broker, ATunnelRelaysBytesBothWays) {
  auto creator = Dial("creator");
  auto [will, err] = RunSync(NewTunnel(*creator, {.Clean = true, .ClientId = "creator", .User = "pub"}));
  ASSERT_FALSE(err) << err.Text();
  auto connector = Connect(ConnectorOf("connector", will));
  // Zero bytes, 0xff bytes and CRLF must all pass through unchanged.
  std::string binary("\x00\x10\xff GET / HTTP/1.1\r\n", 19);
  EXPECT_EQ(Exchange(connector, creator, binary), binary);
  EXPECT_EQ(Exchange(creator, connector, "reply"), "reply");
  // A 100000-byte payload must arrive whole.
  EXPECT_EQ(Exchange(connector, creator, std::string(100000, 'z')), std::string(100000, 'z'));
  EXPECT_TRUE(Logged("creator createTunnel"));
  EXPECT_TRUE(Logged("connector connectTunnel"));

  // Only one connector joins a token; once one end has closed, the other is closed after its next write.
  auto second = Dial("late");
  // getTunnel removed the token when the first connector joined, so the broker refuses this one
  // before any CONNACK, and the client reads end of stream.
  EXPECT_EQ(RunSync(mqttio::Connect(*second, ConnectorOf("late", will))), ErrEof);
  EXPECT_TRUE(EventuallyLogged("late: mqtt: tunnel not found"));
  EXPECT_FALSE(connector->Close());
  EXPECT_TRUE(EventuallyLogged("connector disconnected"));
  // The creator's write still succeeds; it is the read after it that sees the end.
  EXPECT_TRUE(RunSync(creator->Write(asio::buffer("more", 4))));
  char b;
  creator->SetReadDeadline(Clock::now() + 5s);
  EXPECT_EQ(RunSync(creator->Read(asio::buffer(&b, 1))).error(), ErrEof);
}

TEST_F(Broker, TunnelTokensAreMatchedAndRefused) {
  auto unknown = Dial("u");
  EXPECT_EQ(RunSync(mqttio::Connect(*unknown, ConnectorOf("u", R"({"Token":"nope"})"))), ErrEof);
  EXPECT_TRUE(EventuallyLogged("u: mqtt: tunnel not found"));

  auto garbage = Dial("g");
  // A will that is not JSON fails to unmarshal and is refused in the same way.
  EXPECT_EQ(RunSync(mqttio::Connect(*garbage, ConnectorOf("g", "not json"))), ErrEof);

  // The key is matched without regard to case.
  auto creator = Connect({.Clean = true, .ClientId = "c", .Topic = std::string(kTunnelCreate),
                          .Will = R"({"token":"t1"})", .User = "pub"});
  auto connector = Connect(ConnectorOf("k", R"({"TOKEN":"t1"})"));
  EXPECT_EQ(Exchange(creator, connector, "hi"), "hi");
}

TEST_F(Broker, CloseEndsAWaitingCreator) {
  auto creator = Connect({.Clean = true, .ClientId = "w", .Topic = std::string(kTunnelCreate),
                          .Will = R"({"Token":"t2"})", .User = "pub"});
  // Waiting for this line makes sure the broker has entered createTunnel before it is closed.
  EXPECT_TRUE(EventuallyLogged("w createTunnel"));
  EXPECT_FALSE(server_.Close());
  char b;
  creator->SetReadDeadline(Clock::now() + 5s);
  EXPECT_EQ(RunSync(creator->Read(asio::buffer(&b, 1))).error(), ErrEof);
  // The creator's wait on done_ ends with ErrShutdown, which is logged, and the creator's read
  // sees end of stream.
  EXPECT_TRUE(EventuallyLogged("w: mqtt: server has shutdown"));
}

}  // namespace
}  // namespace hya::mqtt
