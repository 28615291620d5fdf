/*
 * Turns records into one JSON line each and reads a descriptor back as a stream of JSON values.
 * Encode and EncodeWithTopic share one line writer and differ only in whether an empty Topic is
 * kept. RecordReader::Next keeps unread text in buf_ from pos_ onward and reads another chunk only
 * when what is buffered is empty or an unfinished value.
 */
#include "service/record.hpp"

#include <boost/json/parser.hpp>

#include "encoding/json/fields_writer.hpp"
#include "platform/fd.hpp"

namespace hya::service {

namespace bj = boost::json;

namespace {

std::string line(const Record& r, std::string_view keepEmpty) {
  std::string out;
  json::AppendFields(out, r, keepEmpty);
  out += '\n';
  return out;
}

}  // namespace

std::string Encode(const Record& r) { return line(r, {}); }

std::string EncodeWithTopic(const Record& r) { return line(r, "Topic"); }

Result<bj::value> RecordReader::Next() {
  for (;;) {
    while (pos_ < buf_.size() && (buf_[pos_] == ' ' || buf_[pos_] == '\t' || buf_[pos_] == '\n' || buf_[pos_] == '\r'))
      ++pos_;
    // Everything buffered was white space: start the buffer afresh.
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    if (pos_ < buf_.size()) {
      bj::parse_options opt;
      opt.max_depth = json::kMaxDepth;
      bj::parser p(bj::storage_ptr(), opt);
      boost::system::error_code ec;
      // write_some stops after one complete value, so for "{}{}" n is 2 and the second value waits
      // for the next call.
      std::size_t n = p.write_some(buf_.data() + pos_, buf_.size() - pos_, ec);
      if (!ec) {
        pos_ += n;
        return p.release();
      }
      // An unfinished value before the end waits for more input; it is parsed again from its start
      // once more arrives.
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
    // A zero-byte read sets eof_: on the next pass an unfinished value gives ErrUnexpectedEof and
    // an empty buffer gives ErrEof.
    if (*got == 0) eof_ = true;
    buf_.append(chunk, *got);
  }
}

}  // namespace hya::service
