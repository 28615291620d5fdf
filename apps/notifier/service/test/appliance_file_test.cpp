/*
 * Tests the exchange through the notification file. Each poll checks what the file holds against
 * the previous request, then writes a new 16-byte request over the start of the file: "T", three
 * filler bytes, then the little-endian nonce, 5120 and 0x01000000. An answer is a type letter,
 * three bytes, an HMAC-SHA1 of the payload keyed with that request's four nonce bytes, then the
 * payload. Only 'R' or 'U' with a matching digest yields the payload text. The fixture keeps the
 * file in a fresh temporary folder and turns every trace on so tests can look for trace lines.
 */
#include "apps/notifier/service/appliance_file.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "apps/notifier/common/debug_trace.hpp"
#include "apps/notifier/common/format.hpp"
#include "apps/notifier/common/test/trace_capture.hpp"
#include "apps/notifier/service/test/appliance_response.hpp"

namespace hya::notifier {
namespace {

using namespace std::string_literals;

// Four bytes, lowest first, as the request stores its numbers: 5120 (0x1400) gives 00 14 00 00.
std::string LittleEndian(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

using testing::ApplianceResponse;
using testing::HmacSha1;

// Plays the appliance: a notification file in a temporary folder, and an
// exchange whose nonces are 101, 102, ...
class ApplianceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nvif-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/hy_notifier.vif";
    Write("");
    SetTraceMasks({0xFFFF, 0xFFFFFFFF});
  }
  void TearDown() override {
    SetTraceMasks({});
    std::filesystem::remove_all(dir_);
  }

  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Truncates first, so a response shorter than what the file held before leaves no old bytes
  // behind.
  void Write(const std::string& bytes) const { std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes; }
  // The nonce bytes of the request the file holds now.
  std::string NonceInFile() const { return Read().substr(4, 4); }
  static std::string Response(char type, const std::string& key, const std::string& payload) {
    return ApplianceResponse(type, key, payload);
  }
  // Takes and clears the captured lines, so each call sees only what was traced since the last
  // take. A matching line is the text followed by " (" and the function in parentheses.
  bool Traced(const std::string& text) {
    auto lines = log_.Take();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(text + " ("); });
  }

  int next_nonce_ = 101;
  // Nonces come from this counter, so the first poll's request carries 101 and each further poll
  // one more.
  ApplianceExchange exchange_{[this] { return next_nonce_++; }};
  std::string dir_, path_;
  testing::TraceCapture log_;
};

TEST_F(ApplianceFileTest, EachPollWritesANewRequestOverTheFirst16BytesOnly) {
  const std::string request101 = "Txxx" + LittleEndian(101) + LittleEndian(5120) + LittleEndian(0x01000000);
  EXPECT_EQ(exchange_.GetVirtualAgentStatus(path_), std::nullopt);  // the empty file of the start
  EXPECT_EQ(Read(), request101);

  // The file now holds 16 bytes that are no response plus a 30-byte tail; the poll replaces only
  // the first 16, so the tail survives.
  const std::string tail(30, 'z');
  Write("Q" + std::string(15, 'q') + tail);
  EXPECT_EQ(exchange_.GetVirtualAgentStatus(path_), std::nullopt);
  EXPECT_EQ(Read(), "Txxx" + LittleEndian(102) + LittleEndian(5120) + LittleEndian(0x01000000) + tail);
}

TEST_F(ApplianceFileTest, ResponsesToThePreviousRequest) {
  struct Case {
    const char* name;
    char type;
    std::string payload;
    std::optional<std::string> expected;
    std::size_t cut = std::string::npos;  // the response's length, when shorter
    bool tamper = false;                  // last digest byte flipped
  };
  // The digest covers the whole payload, but the text handed back stops at its first NUL: the 12
  // signed bytes of "{\"a\":1}\0tail" yield {"a":1}. A response needs more than its 24-byte
  // header, so a bare header, or one cut to 20 bytes, gives nothing.
  const Case cases[] = {
      {"R", 'R', R"({"a":1})", R"({"a":1})"},
      {"U like R", 'U', R"({"u":2})", R"({"u":2})"},
      {"payload ends at a NUL", 'R', "{\"a\":1}\0tail"s, R"({"a":1})"},
      {"one payload byte", 'R', "x", "x"},
      {"empty payload before a NUL", 'R', "\0junk"s, ""},
      {"header only (24 bytes)", 'R', "", std::nullopt},
      {"cut inside the digest", 'R', "payload", std::nullopt, 20},
      {"lower-case r", 'r', "{}", std::nullopt},
      {"the request's own tag", 'T', "{}", std::nullopt},
      {"bad digest", 'R', "{}", std::nullopt, std::string::npos, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh exchange per case, with nonces from 7, and an empty file, so each case answers a
    // request of its own.
    ApplianceExchange exchange([n = 7] mutable { return n++; });
    Write("");
    ASSERT_EQ(exchange.GetVirtualAgentStatus(path_), std::nullopt);
    const std::string key = NonceInFile();
    std::string response = Response(c.type, key, c.payload).substr(0, c.cut);
    // Bytes 4 to 23 hold the 20-byte digest; flipping the low bit of byte 23 changes only its last
    // byte.
    if (c.tamper) response[23] ^= 1;
    Write(response);
    // Drops the first poll's lines so the checks below see only the answering poll.
    log_.Take();

    EXPECT_EQ(exchange.GetVirtualAgentStatus(path_), c.expected);
    if (c.expected) {
      const std::string digest = HmacSha1(key, c.payload);
      // The verify trace shows the type, the signed length and the first two digest bytes,
      // computed and received, which are equal here.
      auto verify = Format("verifyz hmac type %c #%d %02x:%02x == %02x:%02x", c.type, c.payload.size(),
                           static_cast<unsigned char>(digest[0]), static_cast<unsigned char>(digest[1]),
                           static_cast<unsigned char>(digest[0]), static_cast<unsigned char>(digest[1]));
      EXPECT_TRUE(Traced(*verify));
    }
    if (c.tamper) {
      EXPECT_TRUE(Traced("response integrity mismatch"));
    }
  }
}

TEST_F(ApplianceFileTest, AResponseKeyedWithAnOlderRequestIsRejected) {
  ASSERT_EQ(exchange_.GetVirtualAgentStatus(path_), std::nullopt);
  const std::string older = NonceInFile();
  // This poll writes nonce 102, so a digest keyed with 101 no longer matches.
  ASSERT_EQ(exchange_.GetVirtualAgentStatus(path_), std::nullopt);  // no answer came to the first request
  Write(Response('R', older, "{}"));
  log_.Take();
  EXPECT_EQ(exchange_.GetVirtualAgentStatus(path_), std::nullopt);
  EXPECT_TRUE(Traced("response integrity mismatch"));

  // The rejecting poll wrote a request of its own, and an answer keyed with its nonce is accepted.
  Write(Response('R', NonceInFile(), "{}"));  // the answer to the request of that poll passes
  EXPECT_EQ(exchange_.GetVirtualAgentStatus(path_), "{}");
}

TEST_F(ApplianceFileTest, AFileThatCannotBeOpenedGivesNothingAndKeepsTheRequest) {
  ASSERT_EQ(exchange_.GetVirtualAgentStatus(path_), std::nullopt);
  const std::string missing = dir_ + "/missing.vif";
  // A path that cannot be opened is not created, and the request still in path_ stays the one an
  // answer is checked against.
  EXPECT_EQ(exchange_.GetVirtualAgentStatus(missing), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(missing));

  Write(Response('R', NonceInFile(), "{}"));  // still answers the request in the file
  EXPECT_EQ(exchange_.GetVirtualAgentStatus(path_), "{}");
}

TEST_F(ApplianceFileTest, TheDefaultSourceGivesNoncesBelow32768) {
  // Seeds the default nonce source so the run repeats; each nonce is rebuilt from the file's four
  // bytes, highest byte shifted in first.
  std::srand(12345);
  ApplianceExchange exchange;
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(exchange.GetVirtualAgentStatus(path_), std::nullopt);
    const std::string nonce = NonceInFile();
    std::uint32_t value = 0;
    for (int b = 3; b >= 0; --b) value = (value << 8) | static_cast<unsigned char>(nonce[b]);
    EXPECT_LT(value, 32768u);
  }
}

}  // namespace
}  // namespace hya::notifier
