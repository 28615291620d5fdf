#include "service/record.hpp"

#include <cerrno>
#include <unistd.h>

#include <boost/json/parser.hpp>

#include "encoding/json/json.hpp"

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

namespace {

std::string_view KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
    case bj::kind::null: return "null";
  }
  return "value";
}

Error TypeError(const bj::value& v, std::string_view field, std::string_view type) {
  return Error::New(fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(v), field, type));
}

}  // namespace

Error RecordReaderFields::Decode(const bj::value& v) const {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, "record", "object");
  Error first;
  auto note = [&](Error e) {
    if (!first) first = std::move(e);
  };
  // A key goes to the field of exactly its name, else to one that matches it without regard to case.
  auto find = [](const auto& fields, std::string_view key) -> decltype(fields.front().second) {
    for (const auto& [name, field] : fields)
      if (name == key) return field;
    for (const auto& [name, field] : fields)
      if (json::EqualFold(key, name)) return field;
    return nullptr;
  };
  for (const auto& m : v.get_object()) {
    const bj::value& value = m.value();
    if (auto* s = find(strings_, m.key())) {
      if (value.is_string()) *s = value.get_string();
      else if (!value.is_null()) note(TypeError(value, m.key(), "string"));
    } else if (auto* list = find(lists_, m.key())) {
      if (value.is_null()) {
        list->clear();
      } else if (!value.is_array()) {
        note(TypeError(value, m.key(), "[]string"));
      } else {
        list->clear();
        for (const auto& e : value.get_array()) {
          if (e.is_string()) list->emplace_back(e.get_string());
          else {
            list->emplace_back();
            if (!e.is_null()) note(TypeError(e, m.key(), "string"));
          }
        }
      }
    }
  }
  return first;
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
      bj::parser p;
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
    ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::Errno("read", errno));
    }
    if (got == 0) eof_ = true;
    buf_.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace hya::service
