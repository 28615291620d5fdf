/*
 * Maps a path of member names and list positions to a byte offset in configuration text, turns an
 * offset into "name:line:column", and picks the field name that a misspelled member is closest to.
 * Scanner is a forward-only cursor over text that already parsed, and it skips white space and
 * comments after each step. ValueOffset calls Enter once per path segment and stops at the first
 * segment it cannot follow, so the offset it returns is that of the deepest value reached. Closest
 * ranks names by an edit distance that ignores ASCII case.
 */
#include "encoding/config/locate.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "encoding/json/json.hpp"

namespace hya::config {

namespace {

// Walks configuration text that parsed: JSON with comments and trailing commas.
class Scanner {
 public:
  // Skipping leading space and comments here makes Pos the start of the top-level value.
  explicit Scanner(std::string_view text) : t_(text) { space(); }
  std::size_t Pos() const { return pos_; }

  // Moves to the value of the member or element that segment names in the
  // object or array here; false (and no move) when there is none.
  bool Enter(const std::string& segment) {
    if (at('{')) return member(segment);
    if (at('[')) return element(segment);
    return false;
  }

 private:
  bool at(char c) const { return pos_ < t_.size() && t_[pos_] == c; }

  // Comments are skipped like white space. A line comment runs to just past its newline, and a
  // block comment with no end runs to the end of the text.
  void space() {
    while (pos_ < t_.size()) {
      const char c = t_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else if (t_.substr(pos_, 2) == "//") {
        const std::size_t nl = t_.find('\n', pos_);
        pos_ = nl == std::string_view::npos ? t_.size() : nl + 1;
      } else if (t_.substr(pos_, 2) == "/*") {
        const std::size_t end = t_.find("*/", pos_ + 2);
        pos_ = end == std::string_view::npos ? t_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  // A string's text with the escapes the names of members use read.
  std::string string() {
    std::string out;
    ++pos_;  // the opening quote
    while (pos_ < t_.size() && t_[pos_] != '"') {
      char c = t_[pos_++];
      if (c == '\\' && pos_ < t_.size()) {
        c = t_[pos_++];
        switch (c) {
          case 'b': c = '\b'; break;
          case 'f': c = '\f'; break;
          case 'n': c = '\n'; break;
          case 'r': c = '\r'; break;
          case 't': c = '\t'; break;
          case 'u': {
            unsigned code = 0;
            auto hex = t_.substr(pos_, 4);
            std::from_chars(hex.data(), hex.data() + hex.size(), code, 16);
            pos_ += hex.size();
            c = code < 0x80 ? static_cast<char>(code) : '?';
            break;
          }
          default: break;  // \" \\ \/ stand for themselves
        }
      }
      out.push_back(c);
    }
    ++pos_;  // the closing quote
    return out;
  }

  // Skips one value without checking it. In a container, commas and colons are consumed as tokens
  // and nested values are skipped by recursion, so brackets inside strings are never taken as
  // structure. A scalar ends at a delimiter; '/' is a delimiter so that a comment directly after a
  // number ends it.
  void value() {
    if (at('"')) {
      (void)string();
    } else if (at('{') || at('[')) {
      const char close = at('{') ? '}' : ']';
      ++pos_;
      for (space(); pos_ < t_.size() && !at(close); space()) {
        if (at(',') || at(':')) ++pos_;
        else value();
      }
      ++pos_;
    } else {
      while (pos_ < t_.size() && !std::strchr(",:]} \t\r\n/", t_[pos_])) ++pos_;
    }
  }

  // Mirrors ForField. An exact key returns at once with pos_ on its value. Otherwise the value
  // offset of the first case-insensitive match is kept and used only once no key in the object
  // matched exactly. With neither, pos_ goes back to the '{', so the reported offset is the
  // object's.
  bool member(const std::string& name) {
    const std::size_t start = pos_;
    std::size_t folded = std::string_view::npos;
    ++pos_;
    // The loop ends at the first character that does not start a key, normally the closing brace.
    for (space(); pos_ < t_.size() && at('"'); space()) {
      const std::string key = string();
      space();
      ++pos_;  // ':'
      space();
      if (key == name) return true;
      if (folded == std::string_view::npos && json::EqualFold(key, name)) folded = pos_;
      value();
      space();
      if (at(',')) ++pos_;
    }
    pos_ = folded == std::string_view::npos ? start : folded;
    return folded != std::string_view::npos;
  }

  bool element(const std::string& index) {
    std::size_t want = 0;
    // The segment must be entirely decimal digits; "-1" or "2x" selects nothing.
    auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), want);
    if (ec != std::errc() || end != index.data() + index.size()) return false;
    const std::size_t start = pos_;
    ++pos_;
    space();
    // For want 2, two values are skipped and pos_ stops at the third. An index past the end
    // restores the position of the '['.
    for (std::size_t i = 0; pos_ < t_.size() && !at(']'); ++i) {
      if (i == want) return true;
      value();
      space();
      if (at(',')) ++pos_;
      space();
    }
    pos_ = start;
    return false;
  }

  std::string_view t_;
  std::size_t pos_ = 0;
};

// Levenshtein distance kept in a single row, with ASCII case ignored. diagonal holds the previous
// row's entry at j-1. For example, "topik" and "Topic" are at distance 1.
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) == std::tolower(static_cast<unsigned char>(b[j - 1]));
      const std::size_t next = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = row[j];
      row[j] = next;
    }
  }
  return row[b.size()];
}

}  // namespace

std::size_t ValueOffset(std::string_view text, const std::vector<std::string>& path) {
  Scanner s(text);
  for (const auto& segment : path)
    if (!s.Enter(segment)) break;
  return s.Pos();
}

std::string Where(std::string_view name, std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t lineStart = before.rfind('\n');
  const std::size_t column = offset - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
  return fmt::format("{}:{}:{}", name, line, column);
}

// Ties keep the earlier name, and an empty result means that no name was close enough.
std::string_view Closest(std::string_view key, const std::vector<std::string_view>& names) {
  std::string_view best;
  std::size_t bestDistance = 0;
  for (std::string_view name : names) {
    const std::size_t d = distance(key, name);
    // Close: at most two edits, and fewer than a third of the name's letters.
    if (d > 2 || d * 3 > name.size()) continue;
    if (best.empty() || d < bestDistance) {
      best = name;
      bestDistance = d;
    }
  }
  return best;
}

}  // namespace hya::config
