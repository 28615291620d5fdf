/*
 * Runs the polling side of a request and response exchange over one shared file. Each poll first
 * reads the appliance's answer from offset 0, then writes a fresh request with a new nonce over
 * the start of the file. The answer is accepted only if its HMAC-SHA1, keyed with the nonce of the
 * request it answers, matches. The object keeps both the current and the previous request, so
 * polls must come in order from one thread.
 */
#include "apps/notifier/service/appliance_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "apps/notifier/common/debug_trace.hpp"
#include "platform/unique_fd.hpp"

namespace hya::notifier {

namespace {

// The nonce sits at byte 4 of a request and the digest at byte 4 of a response; 20 bytes is the
// SHA-1 digest length.
constexpr std::size_t kNonceOffset = 4;
constexpr std::size_t kNonceSize = 4;
constexpr std::size_t kDigestOffset = 4;
constexpr std::size_t kDigestSize = 20;
constexpr std::uint32_t kRequestSize = 5120;
constexpr std::uint32_t kRequestVersion = 0x01000000;
// Stands for the nonce before the first request; no real nonce has it.
constexpr std::uint32_t kPlaceholderNonce = 0xFFFFFFFF;

// Lowest byte first: 0x00001234 becomes 34 12 00 00.
void PutLittleEndian(unsigned char* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}


// Up to limit bytes from the start of the file (fewer at its end or on an error).
std::vector<unsigned char> ReadFromStart(int fd, std::size_t limit) {
  // pread at absolute offsets ignores the file position. An interrupted read is retried, while end
  // of file or an error stops the loop and keeps what was read so far.
  std::vector<unsigned char> data(limit);
  std::size_t count = 0;
  while (count < limit) {
    ssize_t n = pread(fd, data.data() + count, limit - count, static_cast<off_t>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    count += static_cast<std::size_t>(n);
  }
  data.resize(count);
  return data;
}

void WriteAtStart(int fd, const unsigned char* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // Short writes continue from where they stopped. On an error the rest is abandoned, so the
    // file may hold a partly new request.
    ssize_t n = pwrite(fd, bytes + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      TRACE(kTraceError, kTraceRelay, "failed writing notifier file request [%d]", errno);
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

ApplianceExchange::ApplianceExchange(NonceSource nonces) : nonces_(std::move(nonces)) {
  // Until the first renewal, previous_ equals this record, so the first answer is checked against
  // the placeholder nonce.
  std::memcpy(request_.data(), "Txxx", 4);
  PutLittleEndian(request_.data() + kNonceOffset, kPlaceholderNonce);
  PutLittleEndian(request_.data() + 8, kRequestSize);
  PutLittleEndian(request_.data() + 12, kRequestVersion);
  previous_ = request_;
}

void ApplianceExchange::RenewRequest() {
  previous_ = request_;
  // The int is taken as unsigned and reduced into 0..32767; for example 40000 gives 7232.
  auto nonce = static_cast<std::uint32_t>(nonces_()) % kApplianceNonceRange;
  PutLittleEndian(request_.data() + kNonceOffset, nonce);
}

std::optional<std::string> ApplianceExchange::GetVirtualAgentStatus(const std::string& path) {
  std::vector<unsigned char> data;
  {
    platform::UniqueFd file(open(path.c_str(), O_RDWR | O_CLOEXEC));
    // An unopenable file returns before RenewRequest, so request_ and previous_ stay as they were.
    if (file.get() < 0) return std::nullopt;
    data = ReadFromStart(file.get(), kApplianceReadLimit);
    // Order matters here. The read comes before renewal, so the data answers the request that
    // RenewRequest moves into previous_, and the new request is written only afterwards.
    RenewRequest();
    WriteAtStart(file.get(), request_.data(), request_.size());
  }

  // What was read answers the request now saved as the previous one.
  if (data.size() <= kApplianceResponseHeaderSize || (data[0] != 'R' && data[0] != 'U')) return std::nullopt;
  // Because the size must exceed the 24-byte header, the payload here has at least one byte.
  const unsigned char* payload = data.data() + kApplianceResponseHeaderSize;
  std::size_t payloadSize = data.size() - kApplianceResponseHeaderSize;

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  // Keyed with the 4 nonce bytes of previous_; a digest length other than 20 is treated as
  // failure.
  if (!HMAC(EVP_sha1(), previous_.data() + kNonceOffset, kNonceSize, payload, payloadSize, digest,
            &digestSize) ||
      digestSize != kDigestSize) {
    TRACE(kTraceError, kTraceRelay, "failed computing the response hmac");
    return std::nullopt;
  }
  const unsigned char* received = data.data() + kDigestOffset;
  TRACE(kTraceDetail, kTraceRelay, "verifyz hmac type %c #%d %02x:%02x == %02x:%02x", data[0], payloadSize,
        digest[0], digest[1], received[0], received[1]);
  if (!std::equal(digest, digest + kDigestSize, received)) {
    TRACE(kTraceError, kTraceRelay, "response integrity mismatch");
    return std::nullopt;
  }

  // The text ends at the first NUL, so a payload that starts with NUL yields an empty string.
  const unsigned char* end = std::find(payload, payload + payloadSize, '\0');
  std::string text(reinterpret_cast<const char*>(payload), static_cast<std::size_t>(end - payload));
  TRACE(kTraceInfo, kTraceRelay, "received msg %S", text);
  return text;
}

}  // namespace hya::notifier
