#include "service/record.hpp"

#include <boost/json/parser.hpp>

#include "encoding/json/reader.hpp"
#include "platform/fd.hpp"

namespace hya::service {

namespace bj = boost::json;

void RecordWriter::Key(std::string_view key) {
  if (line_.size() > 1) line_ += ',';
  json::AppendString(line_, key);
  line_ += ':';
}

RecordWriter& RecordWriter::Str(std::string_view key, std::string_view value, bool keepEmpty) {
  if (value.empty() && !keepEmpty) return *this;
  Key(key);
  json::AppendString(line_, value);
  return *this;
}

RecordWriter& RecordWriter::List(std::string_view key, const std::vector<std::string>& values) {
  if (values.empty()) return *this;
  Key(key);
  line_ += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) line_ += ',';
    json::AppendString(line_, values[i]);
  }
  line_ += ']';
  return *this;
}

std::string RecordWriter::Finish() {
  line_ += "}\n";
  return std::move(line_);
}

Result<bj::value> RecordReader::Next() {
  for (;;) {
    while (pos_ < buf_.size() && (buf_[pos_] == ' ' || buf_[pos_] == '\t' || buf_[pos_] == '\n' || buf_[pos_] == '\r'))
      ++pos_;
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    if (pos_ < buf_.size()) {
      bj::parse_options opt;
      opt.max_depth = json::kMaxDepth;
      bj::parser p(bj::storage_ptr(), opt);
      boost::system::error_code ec;
      std::size_t n = p.write_some(buf_.data() + pos_, buf_.size() - pos_, ec);
      if (!ec) {
        pos_ += n;
        return p.release();
      }
      if (ec != bj::error::incomplete || eof_) {
        if (ec == bj::error::incomplete) return std::unexpected(ErrUnexpectedEof);
        return std::unexpected(Error::New(fmt::format("json: {}", ec.message())));
      }
    } else if (eof_) {
      return std::unexpected(ErrEof);
    }
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char chunk[65536];
    auto got = platform::Read(fd_, chunk, sizeof chunk, stop_);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) eof_ = true;
    buf_.append(chunk, *got);
  }
}

}  // namespace hya::service
