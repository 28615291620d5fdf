// The record stream between a supervised service and its runner: one JSON
// object per line, written and read over the record's fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "async/error.hpp"
#include "encoding/json/reader.hpp"

namespace hya::platform {
class Interrupt;
}

namespace hya::service {

// A record either way. Body is the runner's (a child's is not passed on), in
// standard Base64 here as on the line.
struct Record {
  std::string Topic;
  std::string Name;
  std::string Body;
  std::string Network;
  std::string Addr;
  std::string User;
  std::string Pass;
  std::vector<std::string> Receive;
  std::vector<std::string> Publish;

  static constexpr auto Fields() {
    return std::tuple{json::F("Topic", &Record::Topic), json::F("Name", &Record::Name),
                      json::F("Body", &Record::Body),       json::F("Network", &Record::Network),
                      json::F("Addr", &Record::Addr),       json::F("User", &Record::User),
                      json::F("Pass", &Record::Pass),       json::F("Receive", &Record::Receive),
                      json::F("Publish", &Record::Publish)};
  }
};

// The record's line as a child writes it, every empty field left out: its
// JSON object and a line end.
std::string Encode(const Record& r);
// As the runner writes it: the same, with Topic even when it is empty.
std::string EncodeWithTopic(const Record& r);

// Reads one JSON value after another from a descriptor; any white space may stand between them.
class RecordReader {
 public:
  // A signalled stop ends a waiting read with ErrCanceled.
  explicit RecordReader(int fd, const platform::Interrupt* stop = nullptr) : fd_(fd), stop_(stop) {}
  // The next value; ErrEof when the input ends between values.
  Result<boost::json::value> Next();

 private:
  int fd_;
  const platform::Interrupt* stop_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

}  // namespace hya::service
