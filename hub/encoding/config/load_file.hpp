// Loading a configuration file: every error names the file, the line and the
// column ("hub.json:3:20: json: ..."), and the members that no field takes are
// listed for a warning each.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/config/config.hpp"
#include "encoding/config/locate.hpp"

namespace hya::config {

namespace detail {

// Follows a failed decode down to the first member, element or map entry
// that fails on its own: path is then where the error is.
template <class T>
void FailingPath(const json::bj::value& v, std::vector<std::string>& path) {
  if constexpr (json::IsShared<T>::value) {
    FailingPath<typename T::element_type>(v, path);
  } else if constexpr (json::SelfDecoding<T>) {
    return;  // the value decodes itself: the failure is here
  } else if constexpr (json::IsVector<T>::value) {
    if (!v.is_array()) return;
    const auto& list = v.get_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      typename T::value_type item{};
      if (!json::DecodeValue(list[i], item, "")) continue;
      path.push_back(std::to_string(i));
      FailingPath<typename T::value_type>(list[i], path);
      return;
    }
  } else if constexpr (json::IsMap<T>::value) {
    if (!v.is_object()) return;
    for (const auto& m : v.get_object()) {
      typename T::mapped_type item{};
      if (!json::DecodeValue(m.value(), item, m.key())) continue;
      path.emplace_back(m.key());
      FailingPath<typename T::mapped_type>(m.value(), path);
      return;
    }
  } else if constexpr (json::Record<T>) {
    if (!v.is_object()) return;
    for (const auto& m : v.get_object()) {
      bool failed = false;
      json::ForField<T>(m.key(), [&](const auto& fd) {
        using M = typename std::remove_cvref_t<decltype(fd)>::Member;
        M item{};
        if (!json::DecodeValue(m.value(), item, fd.name)) return;
        failed = true;
        path.emplace_back(m.key());
        FailingPath<M>(m.value(), path);
      });
      if (failed) return;
    }
  }
}

template <class T>
std::vector<std::string_view> FieldNames() {
  std::vector<std::string_view> names;
  std::apply([&](const auto&... f) { (names.push_back(f.name), ...); }, T::Fields());
  return names;
}

struct UnknownMember {
  std::vector<std::string> path;
  std::string_view closest;
};

// The members of v that no field of T (or of the records it holds) takes.
template <class T>
void UnknownMembers(const json::bj::value& v, std::vector<std::string>& path, std::vector<UnknownMember>& out) {
  if constexpr (json::IsShared<T>::value) {
    UnknownMembers<typename T::element_type>(v, path, out);
  } else if constexpr (json::SelfDecoding<T>) {
    return;
  } else if constexpr (json::IsVector<T>::value) {
    if (!v.is_array()) return;
    const auto& list = v.get_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      path.push_back(std::to_string(i));
      UnknownMembers<typename T::value_type>(list[i], path, out);
      path.pop_back();
    }
  } else if constexpr (json::IsMap<T>::value) {
    if (!v.is_object()) return;
    for (const auto& m : v.get_object()) {
      path.emplace_back(m.key());
      UnknownMembers<typename T::mapped_type>(m.value(), path, out);
      path.pop_back();
    }
  } else if constexpr (json::Record<T>) {
    if (!v.is_object()) return;
    for (const auto& m : v.get_object()) {
      path.emplace_back(m.key());
      const bool known = json::ForField<T>(m.key(), [&](const auto& fd) {
        using M = typename std::remove_cvref_t<decltype(fd)>::Member;
        UnknownMembers<M>(m.value(), path, out);
      });
      if (!known) out.push_back({path, Closest(m.key(), FieldNames<T>())});
      path.pop_back();
    }
  }
}

// Whether one of found is path or a member above it.
inline bool Covers(const std::vector<UnknownMember>& found, const std::vector<std::string>& path) {
  for (const auto& u : found)
    if (u.path.size() <= path.size() && std::equal(u.path.begin(), u.path.end(), path.begin())) return true;
  return false;
}

}  // namespace detail

// Decodes the text of the file name into record, as json::Unmarshal does; an
// error is "<name>:<line>:<column>: <the decoder's error>".
template <json::Record R>
Error DecodeFile(std::string_view name, std::string_view text, R& record) {
  std::size_t at = 0;
  auto v = json::ParseConfig(text, &at);
  if (!v) return v.error().Wrap(Where(name, text, at));
  Error err = json::Decode(*v, record);
  if (!err) return {};
  std::vector<std::string> path;
  detail::FailingPath<R>(*v, path);
  return err.Wrap(Where(name, text, ValueOffset(text, path)));
}

// Load for a file: decodes as DecodeFile, normalizes whatever the decode gave,
// and returns the decode's error, else the first value outside its bounds as
// "<name>:<line>:<column>: <path>: <value> is below the minimum <min>".
template <json::Record R>
Error LoadFile(std::string_view name, std::string_view text, R& record) {
  Error err = DecodeFile(name, text, record);
  std::vector<std::string> path;
  Error bounds = CheckBounds(record, path);
  Normalize(record);
  if (err) return err;
  if (!bounds) return {};
  return bounds.Wrap(fmt::format("{}: {}", Where(name, text, ValueOffset(text, path)), PathText(path)));
}

// One warning line for each member of the text of the file name that no
// record of Rs takes (the text holds them all; a member one of them takes is
// not reported): "<name>:<line>:<column>: unknown member "<path>" ignored",
// with the field it is closest to when one is close. Text that does not parse
// gives none: its error is reported by the decode.
template <json::Record... Rs>
std::vector<std::string> UnknownMembers(std::string_view name, std::string_view text) {
  auto v = json::ParseConfig(text);
  if (!v) return {};
  std::vector<detail::UnknownMember> found[sizeof...(Rs)];
  std::size_t i = 0;
  std::vector<std::string> path;
  ((detail::UnknownMembers<Rs>(*v, path, found[i++])), ...);
  std::multimap<std::size_t, std::string> lines;  // in the order of the text
  std::set<std::vector<std::string>> said;
  for (const auto& list : found) {
    for (const auto& u : list) {
      bool everywhere = true;
      for (const auto& other : found) everywhere = everywhere && detail::Covers(other, u.path);
      if (!everywhere || !said.insert(u.path).second) continue;
      const std::size_t at = ValueOffset(text, u.path);
      std::string line = fmt::format("{}: unknown member \"{}\" ignored", Where(name, text, at), PathText(u.path));
      if (!u.closest.empty()) line += fmt::format(" (closest known member: \"{}\")", u.closest);
      lines.emplace(at, std::move(line));
    }
  }
  std::vector<std::string> ordered;
  for (auto& [at, line] : lines) ordered.push_back(std::move(line));
  return ordered;
}

}  // namespace hya::config
