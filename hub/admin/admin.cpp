#include "admin/admin.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "platform/trust_store.hpp"

namespace hya::admin {

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::Errno("open " + path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(Error::Errno("read " + path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<Heirloom> Setup(std::string_view path, std::string_view builtinConfig) {
  Heirloom h;
  std::string ops(kBuiltinOperations);
  if (!path.empty()) {
    auto text = ReadFile(std::string(path));
    if (!text) return std::unexpected(text.error());
    ops = std::move(*text);
  }
  if (auto e = json::Unmarshal(ops, h.ConfigOps)) return std::unexpected(e);

  if (h.ConfigOps.Secfile == kBuiltinSecfile) {
    h.ConfigSec = builtinConfig;
  } else if (!h.ConfigOps.Secfile.empty()) {
    auto text = ReadFile(h.ConfigOps.Secfile);
    if (!text) return std::unexpected(text.error());
    h.ConfigSec = std::move(*text);
  } else {
    h.ConfigSec = ops;
  }

  // Proves the random source usable before any password is made from it.
  unsigned char probe[8];
  if (getrandom(probe, sizeof probe, 0) != static_cast<ssize_t>(sizeof probe))
    return std::unexpected(Error::Errno("crypto/rand", errno));

  h.RootCAs = std::make_shared<config::CertificatePool>();
  if (auto pem = platform::SystemRootPem()) h.RootCAs->AddPem(*pem);
  return h;
}

}  // namespace hya::admin
