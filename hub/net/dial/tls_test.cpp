// The TLS stream as a Stream: records read in pieces, a read and a write
// waiting at once, and the ends of a session.
#include "net/dial/tls.hpp"

#include <future>

#include <gtest/gtest.h>

#include "net/dial/tcp.hpp"
#include "testing/dial_fixture.hpp"

namespace hya::dial {
namespace {

using namespace std::chrono_literals;

class TlsStreamTest : public ::testing::Test {
 protected:
  // A client connected to a server that runs script after its handshake.
  std::shared_ptr<TlsStream> Connect(std::function<Task<>(std::shared_ptr<TlsStream>)> script) {
    TlsServerConfig sc{.certificate = pki.Pair("server")};
    peer = std::make_unique<testing::Peer>([sc, script](StreamPtr raw) -> Task<> {
      auto s = TlsStream::Server(raw, sc);
      if (!s || co_await (*s)->Handshake()) co_return;
      co_await script(*s);
    });
    auto raw = RunSync(DialTCP(Context(), Context(), peer->Addr(), {}));
    if (!raw) return nullptr;
    auto c = TlsStream::Client(*raw, {.roots = pki.Roots(), .serverName = "127.0.0.1"});
    if (!c || RunSync((*c)->Handshake())) return nullptr;
    (*c)->SetDeadline(Clock::now() + 10s);
    return *c;
  }
  testing::Pki pki;
  std::unique_ptr<testing::Peer> peer;
};

TEST_F(TlsStreamTest, ARecordReadsInPiecesWhileAWriteGoesTheOtherWay) {
  // The server answers only once it has the client's 8 bytes, which it reads 2 at a time.
  auto c = Connect([](std::shared_ptr<TlsStream> s) -> Task<> {
    std::string got;
    char two[2];
    while (got.size() < 8) {
      auto n = co_await s->Read(asio::buffer(two));
      if (!n) co_return;
      got.append(two, *n);
    }
    std::string answer = "got " + got;
    (void)co_await s->Write(asio::buffer(answer));
    char rest[1];
    (void)co_await s->Read(asio::buffer(rest));
  });
  ASSERT_TRUE(c);
  // The read waits first; the write must pass it on the same session.
  auto reading = asio::co_spawn(IoExecutor(), [](std::shared_ptr<TlsStream> s) -> Task<std::string> {
    std::string all;
    char buf[3];
    while (all.size() < 12) {
      auto n = co_await s->Read(asio::buffer(buf));
      if (!n) co_return all + " <" + n.error().Text() + ">";
      all.append(buf, *n);
    }
    co_return all;
  }(c), asio::use_future);
  ASSERT_TRUE(RunSync(c->Write(asio::buffer("12345678", 8))));
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reading.get(), "got 12345678");
  (void)c->Close();
}

TEST_F(TlsStreamTest, ThePeersEndIsEofAndCloseEndsAWaitingRead) {
  auto c = Connect([](std::shared_ptr<TlsStream>) -> Task<> { co_return; });  // the server hangs up at once
  ASSERT_TRUE(c);
  char buf[4];
  auto n = RunSync(c->Read(asio::buffer(buf)));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), ErrEof);

  auto quiet = Connect([](std::shared_ptr<TlsStream> s) -> Task<> {
    char b[1];
    (void)co_await s->Read(asio::buffer(b));
  });
  ASSERT_TRUE(quiet);
  auto waiting = asio::co_spawn(IoExecutor(), quiet->Read(asio::buffer(buf)), asio::use_future);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  (void)quiet->Close();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed)) << r.error().Text();
}

}  // namespace
}  // namespace hya::dial
