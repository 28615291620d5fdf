/*
 * Reads small regular files whole and builds the Heirloom the hub's commands start from. Setup
 * reads the operations text, or takes the built-in one, and decodes it into Config. According to
 * Secfile, it then takes the hub configuration from the built-in text, from a separate file or
 * from the operations text itself. It then probes the random source and fills a root certificate
 * pool from the system trust store.
 */
#include "admin/admin.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include "encoding/config/load_file.hpp"
#include "platform/trust_store.hpp"

namespace hya::admin {

Result<std::string> ReadFile(const std::string& path) {
  // Non-blocking: a FIFO or a device opens at once and is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(Error::Errno("open " + path, errno));
  // Closes the descriptor on every return path below, including the error returns.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error::Errno("stat " + path, errno));
  // Folders are checked before the regular-file test so that they get the system's "Is a
  // directory" message instead of the generic one.
  if (S_ISDIR(st.st_mode)) return std::unexpected(Error::Errno("read " + path, EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::New("read " + path + ": not a regular file"));
  auto tooLarge = [&](std::uint64_t size) {
    return std::unexpected(Error::New(fmt::format("read {}: too large ({} bytes, at most {})", path, size, kMaxFileSize)));
  };
  // The fstat size is checked before the reserve so that an oversized file is refused without
  // allocating its size.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) return tooLarge(st.st_size);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::Errno("read " + path, errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxFileSize) return tooLarge(out.size());  // it grew while being read
  }
  return out;
}

Result<Heirloom> Setup(std::string_view path, std::string_view builtinConfig) {
  Heirloom h;
  // OpsName is what decode errors name: the given path, or "<builtin>" when none is given.
  h.OpsName = path.empty() ? std::string(kBuiltinSecfile) : std::string(path);
  h.OpsText = kBuiltinOperations;
  if (!path.empty()) {
    auto text = ReadFile(std::string(path));
    if (!text) return std::unexpected(text.error());
    h.OpsText = std::move(*text);
  }
  // DecodeFile's result is truthy only on failure, and then names the file, the line and the
  // column.
  if (auto e = config::DecodeFile(h.OpsName, h.OpsText, h.ConfigOps)) return std::unexpected(e);

  if (h.ConfigOps.Secfile == kBuiltinSecfile) {
    h.ConfigSec = builtinConfig;
    h.SecName = kBuiltinSecfile;
  } else if (!h.ConfigOps.Secfile.empty()) {
    auto text = ReadFile(h.ConfigOps.Secfile);
    if (!text) return std::unexpected(text.error());
    h.ConfigSec = std::move(*text);
    h.SecName = h.ConfigOps.Secfile;
  } else {
    // An empty Secfile means the operations text also holds the hub configuration, so it is reused
    // under the same name.
    h.ConfigSec = h.OpsText;
    h.SecName = h.OpsName;
  }

  // Proves the random source usable before any password is made from it.
  unsigned char probe[8];
  if (getrandom(probe, sizeof probe, 0) != static_cast<ssize_t>(sizeof probe))
    return std::unexpected(Error::Errno("crypto/rand", errno));

  h.RootCAs = std::make_shared<config::CertificatePool>();
  // When the platform yields no PEM, the pool stays empty and Setup still succeeds.
  if (auto pem = platform::SystemRootPem()) h.RootCAs->AddPem(*pem);
  return h;
}

}  // namespace hya::admin
