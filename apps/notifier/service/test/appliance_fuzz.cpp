// Fuzz target: the notification file as the virtual appliance leaves it, read
// by the service's exchange. Inputs that start like an answer are tried a
// second time signed as the appliance signs them, so that their payload is
// read too; the payload then goes through the status merge.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "apps/notifier/common/json.hpp"
#include "apps/notifier/service/appliance_file.hpp"
#include "apps/notifier/service/status_merge.hpp"

namespace {

using namespace hya::notifier;

constexpr int kNonce = 0x1234;  // every request's nonce, so that the key is known

// A file of the fuzz run's own, removed when the run ends.
std::string gPath;

const std::string& FilePath() {
  if (gPath.empty()) {
    char name[] = "/tmp/appliance_fuzz.XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    ::close(fd);
    gPath = name;
    std::atexit([] { ::unlink(gPath.c_str()); });
  }
  return gPath;
}

void Replace(const std::string& bytes) {
  if (::truncate(FilePath().c_str(), 0) != 0) std::abort();
  FILE* f = std::fopen(FilePath().c_str(), "r+b");
  if (!f) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

// Two polls: the first writes the request the file then answers.
void Poll(const std::string& answer) {
  ApplianceExchange exchange([] { return kNonce; });
  Replace("");
  (void)exchange.GetVirtualAgentStatus(FilePath());
  Replace(answer);
  if (auto payload = exchange.GetVirtualAgentStatus(FilePath())) {
    Json agent = ParseJson(R"({"type":"AgentStatus","data":{"combinedMode":1}})");
    if (Json appliance = ParseJson(*payload)) (void)MergeApplianceStatus(agent.get(), appliance.get());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(bytes), size);
  Poll(input);
  if (input.size() > kApplianceResponseHeaderSize && (input[0] == 'R' || input[0] == 'U')) {
    const unsigned char key[4] = {kNonce & 0xFF, kNonce >> 8, 0, 0};
    unsigned int n = 0;
    const auto* payload = reinterpret_cast<const unsigned char*>(input.data()) + kApplianceResponseHeaderSize;
    HMAC(EVP_sha1(), key, sizeof key, payload, input.size() - kApplianceResponseHeaderSize,
         reinterpret_cast<unsigned char*>(input.data()) + 4, &n);
    Poll(input);
  }
  return 0;
}
