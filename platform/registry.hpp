// Registry keys and values, kept as folders: a key is a folder, its values one
// small text file ".values" in it, one line each:
//
//   "Name"=dword:0000000a
//   "Name"=qword:00000000000000ff
//   "Name"="text"   (\\ \" \n \r escaped, in names too)
//
// The file is replaced whole by rename, under a lock on the key's folder, so a
// reader always sees one writer's complete file and writers lose nothing.
// Machine keys (HKLM) live under /var/lib/hya/registry/HKLM, user keys (HKCU)
// under ~/.config/hya/registry/HKCU; $HYA_REGISTRY_DIR holds both instead.
// Key and value names match in any case, as on Windows; a key path may use
// '\' or '/' between names. A malformed line is skipped with a warning.
//
// Failures are Windows codes: 2 for a missing key or value, 6 for a root other
// than HKLM/HKEY_LOCAL_MACHINE or HKCU/HKEY_CURRENT_USER, 13 for a value of
// another type than asked for, 123 for a name that cannot name a folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "platform/windows_code.hpp"

namespace hya::platform::registry {

enum class Root { LocalMachine, CurrentUser };

enum class ValueType { String, Dword, Qword };

struct Value {
  std::string name;
  ValueType type = ValueType::String;
  std::string text;          // String
  std::uint64_t number = 0;  // Dword, Qword
  friend bool operator==(const Value&, const Value&) = default;
};

// The folder that holds a root's keys.
std::string RootDir(Root root);

struct KeyPath {
  Root root;
  std::string subkey;  // names joined by '\'
};

// "HKLM\Software\Quillon" (or any other accepted spelling) split into its root
// and the rest; 6 when the first name is no root we keep.
WinResult<KeyPath> ParseKeyPath(std::string_view path);

// One line of a ".values" file, and the reverse; nothing for a malformed line.
std::string FormatValueLine(const Value& value);
std::optional<Value> ParseValueLine(std::string_view line);

class Key {
 public:
  // Opens an existing key (2 when it or a key above it is missing).
  static WinResult<Key> Open(Root root, std::string_view subkey);
  static WinResult<Key> Open(std::string_view path);
  // Opens a key, making it and the keys above it when missing.
  static WinResult<Key> Create(Root root, std::string_view subkey);
  static WinResult<Key> Create(std::string_view path);

  WinResult<Value> Get(std::string_view name) const;
  WinResult<std::string> GetString(std::string_view name) const;
  WinResult<std::uint32_t> GetDword(std::string_view name) const;
  WinResult<std::uint64_t> GetQword(std::string_view name) const;
  // Every value, in the file's order.
  WinResult<std::vector<Value>> Values() const;
  // The names of the subkeys, sorted.
  WinResult<std::vector<std::string>> SubKeys() const;

  // Writes a value (an existing one of that name in any case keeps its spelling).
  std::uint32_t Set(const Value& value) const;
  std::uint32_t SetString(std::string_view name, std::string_view text) const;
  std::uint32_t SetDword(std::string_view name, std::uint32_t number) const;
  std::uint32_t SetQword(std::string_view name, std::uint64_t number) const;
  std::uint32_t DeleteValue(std::string_view name) const;

  // The key's folder.
  const std::string& Dir() const { return dir_; }

 private:
  Key(Root root, std::string dir) : root_(root), dir_(std::move(dir)) {}
  // Rewrites the values under the folder's lock; edit returns a code (0: write).
  template <class Edit>
  std::uint32_t Rewrite(Edit edit) const;

  Root root_;
  std::string dir_;
};

// Removes a key with its values and subkeys (2 when missing).
std::uint32_t DeleteKey(Root root, std::string_view subkey);

// A change notification on a key: Fd() becomes readable after a value of the
// key (or, with subtree, of a key below it) is written or removed, or a subkey
// is made or removed. Each value write is one change; writes of one key that
// come before a read may be counted as one (the system merges them).
class Watch {
 public:
  static WinResult<Watch> Open(const Key& key, bool subtree);
  Watch(Watch&& other) noexcept;
  Watch& operator=(Watch&& other) noexcept;
  ~Watch();

  int Fd() const { return fd_; }
  // Reads what came since the last call without waiting: the number of changes
  // (0 when none), after which Fd() is no longer readable.
  // A subtree watch extends itself to the keys made meanwhile.
  WinResult<int> Changes();

 private:
  explicit Watch(int fd, bool subtree) : fd_(fd), subtree_(subtree) {}
  std::uint32_t Add(const std::string& dir);

  int fd_ = -1;
  bool subtree_ = false;
  std::vector<std::pair<int, std::string>> dirs_;  // watch descriptor, folder
};

}  // namespace hya::platform::registry
