// Operations settings: where the hub configuration is and which roots to trust.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "async/error.hpp"
#include "encoding/config/certificate.hpp"
#include "encoding/json/reader.hpp"

namespace hya::admin {

// The value of Secfile that selects the built-in hub configuration.
inline constexpr std::string_view kBuiltinSecfile = "<builtin>";
// The operations text used when no operations file is given.
inline constexpr std::string_view kBuiltinOperations = R"({"Secfile": "<builtin>",})";

struct Config {
  std::string RootCA;                    // PEM of extra roots to trust
  std::vector<std::string> RootCAFiles;  // PEM files of extra roots, in order
  std::string Workdir;
  std::string User;
  // Where the hub configuration is: "" this same text, "<builtin>" the built-in one, else a file.
  std::string Secfile;
  std::string Pidfile;
  std::string Logfile;
  bool Logstderr = false;
  bool Logstdout = false;
  std::string Relay;
  std::string Listen;
  std::string Proxy;

  static constexpr auto Fields() {
    return std::tuple{json::F("RootCA", &Config::RootCA),       json::F("RootCAFiles", &Config::RootCAFiles),
                      json::F("Workdir", &Config::Workdir),     json::F("User", &Config::User),
                      json::F("Secfile", &Config::Secfile),     json::F("Pidfile", &Config::Pidfile),
                      json::F("Logfile", &Config::Logfile),     json::F("Logstderr", &Config::Logstderr),
                      json::F("Logstdout", &Config::Logstdout), json::F("Relay", &Config::Relay),
                      json::F("Listen", &Config::Listen),       json::F("Proxy", &Config::Proxy)};
  }
};

// What the commands start from.
struct Heirloom {
  std::string ConfigSec;  // the hub configuration text
  Config ConfigOps;
  std::shared_ptr<config::CertificatePool> RootCAs;
  // Where the texts came from, as errors and warnings name them: a file's path or "<builtin>".
  std::string OpsName, SecName;
  std::string OpsText;  // the operations text
};

// Reads the operations settings at path ("" = the built-in text) and the hub
// configuration they point to; builtinConfig is the built-in hub configuration.
// A decode error names the file, the line and the column.
Result<Heirloom> Setup(std::string_view path, std::string_view builtinConfig);

// The largest file ReadFile reads.
inline constexpr std::uint64_t kMaxFileSize = 16 << 20;

// The whole content of a regular file of at most kMaxFileSize bytes, or the
// file system's error. The file is opened without blocking: a FIFO, a device
// or a folder is refused at once. Every error names the file.
Result<std::string> ReadFile(const std::string& path);

}  // namespace hya::admin
