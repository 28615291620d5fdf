// The record stream between a supervised service and its runner: one JSON
// object per line. Keys are matched without regard to case; unknown keys are
// ignored; a member of the wrong type is an error that does not stop the others.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "async/error.hpp"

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

// Reads the members of a decoded record into string and list fields.
class RecordReaderFields {
 public:
  RecordReaderFields(std::initializer_list<std::pair<std::string_view, std::string*>> strings,
                     std::initializer_list<std::pair<std::string_view, std::vector<std::string>*>> lists)
      : strings_(strings), lists_(lists) {}
  // Fills the fields from v; returns the first type error, after reading every member.
  Error Decode(const boost::json::value& v) const;

 private:
  std::vector<std::pair<std::string_view, std::string*>> strings_;
  std::vector<std::pair<std::string_view, std::vector<std::string>*>> lists_;
};

// Reads one JSON value after another from a descriptor; any white space may stand between them.
class RecordReader {
 public:
  explicit RecordReader(int fd) : fd_(fd) {}
  // The next value; ErrEof when the input ends between values.
  Result<boost::json::value> Next();

 private:
  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

inline const Error ErrUnexpectedEof = Error::New("unexpected EOF");

}  // namespace hya::service
