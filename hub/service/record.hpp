// The record stream between a supervised service and its runner: one JSON
// object per line, decoded field by field with the hub's JSON reader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "async/error.hpp"

namespace hya::platform {
class Interrupt;
}

namespace hya::service {

// Builds one record line: {"Key":value,...} and a line end.
class RecordWriter {
 public:
  RecordWriter() { line_ += '{'; }
  // Writes the member; an empty value is left out unless keepEmpty.
  RecordWriter& Str(std::string_view key, std::string_view value, bool keepEmpty = false);
  RecordWriter& List(std::string_view key, const std::vector<std::string>& values);
  std::string Finish();

 private:
  void Key(std::string_view key);
  std::string line_;
};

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
