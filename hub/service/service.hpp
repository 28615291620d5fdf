// The child side of the runner protocol: records to the runner on standard
// output, records from it on standard input, free log text on standard error.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "async/error.hpp"
#include "encoding/json/reader.hpp"
#include "service/record.hpp"

namespace hya::service {

// A record as the child writes it; every empty field is left out.
struct Text {
  std::string Topic;
  std::string Name;
  std::string Network;
  std::string Addr;
  std::string User;
  std::string Pass;
  std::vector<std::string> Receive;
  std::vector<std::string> Publish;

  static constexpr auto Fields() {
    return std::tuple{json::F("Topic", &Text::Topic),     json::F("Name", &Text::Name),
                      json::F("Network", &Text::Network), json::F("Addr", &Text::Addr),
                      json::F("User", &Text::User),       json::F("Pass", &Text::Pass),
                      json::F("Receive", &Text::Receive), json::F("Publish", &Text::Publish)};
  }
};

std::string Encode(const Text& t);

// One process's link to its runner. Records are written whole, one write each,
// never interleaved; log lines likewise.
class Channel {
 public:
  Channel(int in, int out, int err) : out_(out), err_(err), reader_(in) {}

  Error Running();
  Error Exiting();
  Error Send(const Text& t);
  void LogLine(std::string_view line);
  // Reads records until the runner says goodbye (no error), the input ends or a
  // record cannot be read (that error).
  Error Serve();
  // The latest "auth/mqtt" record from the runner.
  std::optional<Text> Credentials() const;

 private:
  Error WriteRecord(const std::string& line);

  int out_, err_;
  RecordReader reader_;
  std::mutex write_mu_;
  std::mutex log_mu_;
  mutable std::mutex auth_mu_;
  std::optional<Text> auth_;
};

// The process's own channel, on descriptors 0, 1 and 2.
Channel& Default();

inline Error Running() { return Default().Running(); }
inline Error Exiting() { return Default().Exiting(); }
inline Error Send(const Text& t) { return Default().Send(t); }
inline Error Serve() { return Default().Serve(); }

template <class... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  Default().LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace hya::service
