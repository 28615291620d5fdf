/*
 * Keeps registry keys as folders under a per-root directory, with each key's values stored as
 * lines of a ".values" text file. Resolve turns a subkey path into a folder by matching each name
 * in any case, and creates missing folders when asked; a Key holds that folder and its root. Reads
 * parse the whole file through ParseValueLine. Every write goes through Rewrite, which locks the
 * folder, reads, applies an edit and lets WriteValues rename a finished temporary file over the
 * old one. Watch puts inotify watches on key folders and counts the events that matter to keys.
 */
#include "platform/registry.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/log_sink.hpp"

namespace hya::platform::registry {

namespace {

namespace fs = std::filesystem;

constexpr const char* kValuesFile = ".values";

// Folds ASCII only, independent of locale, so names compare the same in every environment.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string HomeDir() {
  // An unset or empty HOME falls back to the password database, then to "/".
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return "/";
}

// Machine keys are readable by everyone, user keys only by their owner.
mode_t DirMode(Root root) { return root == Root::LocalMachine ? 0755 : 0700; }
mode_t FileMode(Root root) { return root == Root::LocalMachine ? 0644 : 0600; }

// The names of a subkey path; 123 for one that cannot be a folder's name.
WinResult<std::vector<std::string>> SplitNames(std::string_view subkey) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // The loop runs one step past the end so the last name is flushed. Both separators split, and
  // the empty names left by doubled, leading or trailing separators are dropped, so "A\\B/" gives
  // A and B.
  for (std::size_t i = 0; i <= subkey.size(); ++i) {
    if (i < subkey.size() && subkey[i] != '\\' && subkey[i] != '/') continue;
    std::string_view name = subkey.substr(start, i - start);
    start = i + 1;
    if (name.empty()) continue;
    // "." and ".." would leave the key's folder, a name equal to ".values" in any case would clash
    // with the values file, and a NUL would cut the path short in the C calls.
    if (name == "." || name == ".." || SameName(name, kValuesFile) || name.find('\0') != std::string_view::npos)
      return std::unexpected(kErrorInvalidName);
    names.emplace_back(name);
  }
  return names;
}

// The entry of dir whose name matches name in any case.
std::optional<std::string> FindEntry(const std::string& dir, std::string_view name) {
  DIR* d = opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* e = readdir(d)) {
    // An exact-case entry wins at once. Otherwise the first match in any case, in readdir order,
    // is kept, so with both "Foo" and "FOO" present a lookup of "foo" depends on directory order.
    // An unreadable folder gives nothing.
    if (SameName(e->d_name, name)) {
      if (std::string_view(e->d_name) == name) {
        found = e->d_name;
        break;
      }
      if (!found) found = e->d_name;
    }
  }
  closedir(d);
  return found;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Walks the names from the root folder and returns the path as spelled on disk, so "software"
// resolves to an existing "Software". Without create, a missing name or a non-folder entry gives
// the not-found code.
WinResult<std::string> Resolve(Root root, std::string_view subkey, bool create) {
  auto names = SplitNames(subkey);
  if (!names) return std::unexpected(names.error());
  std::string dir = RootDir(root);
  if (!IsDir(dir)) {
    if (!create) return std::unexpected(kErrorFileNotFound);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(WindowsCode(ec.value()));
    chmod(dir.c_str(), DirMode(root));
  }
  for (const auto& name : *names) {
    for (int attempt = 0;; ++attempt) {
      if (auto entry = FindEntry(dir, name)) {
        std::string next = dir + "/" + *entry;
        // An entry of that name that is a file, not a folder, counts as a missing key.
        if (!IsDir(next)) return std::unexpected(kErrorFileNotFound);
        dir = next;
        break;
      }
      if (!create) return std::unexpected(kErrorFileNotFound);
      std::string next = dir + "/" + name;
      if (mkdir(next.c_str(), DirMode(root)) == 0) {
        dir = next;
        break;
      }
      // A concurrent mkdir may win the race, perhaps with another case of the name, and one more
      // lookup then finds its folder. A second EEXIST is returned as an error instead of looping.
      if (errno != EEXIST || attempt > 0) return std::unexpected(WindowsCode(errno));
      // another writer made it meanwhile (perhaps in another case): look again
    }
  }
  return dir;
}

// Only backslash, quote, CR and LF are escaped, which keeps the line free of newlines and makes
// TakeQuoted the exact inverse: x\y becomes "x\\y".
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
}

// Reads a quoted text at the front of in; false when it is not one.
bool TakeQuoted(std::string_view& in, std::string& out) {
  if (in.empty() || in[0] != '"') return false;
  // A trailing backslash, an escape other than the four written by AppendQuoted, or a missing
  // closing quote rejects the text. On success, in is advanced past the closing quote so the
  // caller sees the rest.
  for (std::size_t i = 1; i < in.size(); ++i) {
    char c = in[i];
    if (c == '"') {
      in.remove_prefix(i + 1);
      return true;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == in.size()) return false;
    switch (in[i]) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      default: return false;
    }
  }
  return false;
}

bool TakeHex(std::string_view text, std::size_t max_digits, std::uint64_t& out) {
  // max_digits limits the width: a dword allows 8 digits, so "123456789" fails even though it fits
  // 64 bits. Requiring p to reach the end rejects any trailing character.
  if (text.empty() || text.size() > max_digits) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && p == text.data() + text.size();
}

std::string ValuesPath(const std::string& dir) { return dir + "/" + kValuesFile; }

WinResult<std::vector<Value>> ReadValues(const std::string& dir) {
  std::vector<Value> values;
  int fd = open(ValuesPath(dir).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file in an existing folder is a key with no values; a missing folder means the key
    // itself is gone.
    if (errno == ENOENT) return IsDir(dir) ? WinResult<std::vector<Value>>(values) : std::unexpected(kErrorFileNotFound);
    return std::unexpected(WindowsCode(errno));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return std::unexpected(WindowsCode(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  // line_no also counts blank lines, so a warning names the physical line of the file.
  std::size_t line_no = 0, start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    ++line_no;
    // A trailing CR is dropped so that CRLF files parse the same.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (auto v = ParseValueLine(line)) values.push_back(std::move(*v));
    else
      LogLine(LogLevel::Warning,
              "registry: " + ValuesPath(dir) + ":" + std::to_string(line_no) + ": malformed line skipped");
  }
  return values;
}

// Holds an exclusive flock on a key's folder for its lifetime; closing the descriptor in the
// destructor releases it. ok() is false when the folder could not be opened.
class DirLock {
 public:
  explicit DirLock(const std::string& dir) : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // The wait for the lock is retried when a signal interrupts it.
    if (fd_ >= 0)
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~DirLock() {
    if (fd_ >= 0) close(fd_);
  }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Writes the values to a new file beside the root (so that a watch sees only
// the rename) and renames it over the key's file.
std::uint32_t WriteValues(Root root, const std::string& dir, const std::vector<Value>& values) {
  std::string text;
  for (const auto& v : values) text += FormatValueLine(v) + "\n";
  // ".tmp" sits in the common parent of HKLM and HKCU, outside every watched key folder.
  std::string tmp_dir = fs::path(RootDir(root)).parent_path().string() + "/.tmp";
  if (mkdir(tmp_dir.c_str(), 0700) != 0 && errno != EEXIST) return WindowsCode(errno);
  std::string tmp = tmp_dir + "/values-XXXXXX";
  // mkostemp fills in the X's with a unique suffix and creates the file with mode 0600; fchmod
  // below sets the root's mode.
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return WindowsCode(errno);
  std::size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Each step runs only while no error is recorded, and the first error is kept. fsync puts the
  // data on disk before the file replaces the old one.
  if (!err && fchmod(fd, FileMode(root)) != 0) err = errno;
  if (!err && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && !err) err = errno;
  if (!err && rename(tmp.c_str(), ValuesPath(dir).c_str()) != 0) err = errno;
  // On any failure the temporary file is removed and the old ".values" stays as it was.
  if (err) {
    unlink(tmp.c_str());
    return WindowsCode(err);
  }
  return kErrorSuccess;
}

}  // namespace

std::string RootDir(Root root) {
  const char* base = std::getenv("HYA_REGISTRY_DIR");
  const char* name = root == Root::LocalMachine ? "HKLM" : "HKCU";
  // A non-empty HYA_REGISTRY_DIR replaces both defaults with base/HKLM and base/HKCU.
  if (base && *base) return std::string(base) + "/" + name;
  if (root == Root::LocalMachine) return "/var/lib/hya/registry/HKLM";
  return HomeDir() + "/.config/hya/registry/HKCU";
}

WinResult<KeyPath> ParseKeyPath(std::string_view path) {
  auto sep = path.find_first_of("\\/");
  // The whole first name must be a root spelling, so "HKLMSoftware" fails. With no separator the
  // subkey is empty and names the root itself. The rest is kept as written, separators included.
  std::string_view first = path.substr(0, sep);
  std::string_view rest = sep == std::string_view::npos ? std::string_view() : path.substr(sep + 1);
  if (SameName(first, "HKLM") || SameName(first, "HKEY_LOCAL_MACHINE")) return KeyPath{Root::LocalMachine, std::string(rest)};
  if (SameName(first, "HKCU") || SameName(first, "HKEY_CURRENT_USER")) return KeyPath{Root::CurrentUser, std::string(rest)};
  return std::unexpected(kErrorInvalidHandle);
}

std::string FormatValueLine(const Value& v) {
  std::string line;
  AppendQuoted(line, v.name);
  line += '=';
  char hex[17];
  switch (v.type) {
    case ValueType::String: AppendQuoted(line, v.text); break;
    case ValueType::Dword:
      // A dword keeps only its low 32 bits, written as 8 digits: 10 becomes "dword:0000000a".
      std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(v.number & 0xffffffffu));
      line += "dword:" + std::string(hex);
      break;
    case ValueType::Qword:
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(v.number));
      line += "qword:" + std::string(hex);
      break;
  }
  return line;
}

std::optional<Value> ParseValueLine(std::string_view line) {
  Value v;
  if (!TakeQuoted(line, v.name) || line.empty() || line[0] != '=') return std::nullopt;
  line.remove_prefix(1);
  // A string value leaves type at its default, String. Anything after its closing quote makes the
  // line malformed.
  if (!line.empty() && line[0] == '"') {
    if (!TakeQuoted(line, v.text) || !line.empty()) return std::nullopt;
    return v;
  }
  if (line.starts_with("dword:")) {
    v.type = ValueType::Dword;
    if (!TakeHex(line.substr(6), 8, v.number)) return std::nullopt;
    return v;
  }
  if (line.starts_with("qword:")) {
    v.type = ValueType::Qword;
    if (!TakeHex(line.substr(6), 16, v.number)) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

WinResult<Key> Key::Open(Root root, std::string_view subkey) {
  auto dir = Resolve(root, subkey, false);
  if (!dir) return std::unexpected(dir.error());
  return Key(root, std::move(*dir));
}

WinResult<Key> Key::Create(Root root, std::string_view subkey) {
  auto dir = Resolve(root, subkey, true);
  if (!dir) return std::unexpected(dir.error());
  return Key(root, std::move(*dir));
}

WinResult<Key> Key::Open(std::string_view path) {
  auto p = ParseKeyPath(path);
  if (!p) return std::unexpected(p.error());
  return Open(p->root, p->subkey);
}

WinResult<Key> Key::Create(std::string_view path) {
  auto p = ParseKeyPath(path);
  if (!p) return std::unexpected(p.error());
  return Create(p->root, p->subkey);
}

WinResult<std::vector<Value>> Key::Values() const { return ReadValues(dir_); }

// Each call rereads the file and returns the first value, in file order, whose name matches in any
// case.
WinResult<Value> Key::Get(std::string_view name) const {
  auto values = ReadValues(dir_);
  if (!values) return std::unexpected(values.error());
  for (auto& v : *values)
    if (SameName(v.name, name)) return std::move(v);
  return std::unexpected(kErrorFileNotFound);
}

WinResult<std::string> Key::GetString(std::string_view name) const {
  auto v = Get(name);
  if (!v) return std::unexpected(v.error());
  if (v->type != ValueType::String) return std::unexpected(kErrorInvalidData);
  return std::move(v->text);
}

WinResult<std::uint32_t> Key::GetDword(std::string_view name) const {
  auto v = Get(name);
  if (!v) return std::unexpected(v.error());
  if (v->type != ValueType::Dword) return std::unexpected(kErrorInvalidData);
  // Set and the 8-digit parse keep a dword within 32 bits, so the cast loses nothing.
  return static_cast<std::uint32_t>(v->number);
}

WinResult<std::uint64_t> Key::GetQword(std::string_view name) const {
  auto v = Get(name);
  if (!v) return std::unexpected(v.error());
  if (v->type != ValueType::Qword) return std::unexpected(kErrorInvalidData);
  return v->number;
}

WinResult<std::vector<std::string>> Key::SubKeys() const {
  DIR* d = opendir(dir_.c_str());
  if (!d) return std::unexpected(WindowsCode(errno));
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    // Names come back as spelled on disk and sorted bytewise, so "Zeta" sorts before "alpha".
    if (n == "." || n == ".." || n == kValuesFile) continue;
    if (IsDir(dir_ + "/" + e->d_name)) names.emplace_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

template <class Edit>
std::uint32_t Key::Rewrite(Edit edit) const {
  // The lock is held across read, edit and write, so two writers of one key run one after the
  // other and neither drops the other's change. A nonzero code from edit stops before anything is
  // written.
  DirLock lock(dir_);
  if (!lock.ok()) return WindowsCode(errno);
  auto values = ReadValues(dir_);
  if (!values) return values.error();
  if (std::uint32_t rc = edit(*values)) return rc;
  return WriteValues(root_, dir_, *values);
}

std::uint32_t Key::Set(const Value& value) const {
  // This is checked before taking the lock, because Value carries any 64-bit number.
  if (value.type == ValueType::Dword && value.number > 0xffffffffu) return kErrorInvalidParameter;
  return Rewrite([&](std::vector<Value>& values) {
    for (auto& v : values)
      if (SameName(v.name, value.name)) {
        // The stored spelling is moved out and restored after the copy, so setting "ENABLED" over
        // "Enabled" keeps "Enabled". A new name is appended, so file order is the order of first
        // writes.
        std::string spelling = std::move(v.name);
        v = value;
        v.name = std::move(spelling);
        return kErrorSuccess;
      }
    values.push_back(value);
    return kErrorSuccess;
  });
}

std::uint32_t Key::SetString(std::string_view name, std::string_view text) const {
  return Set(Value{std::string(name), ValueType::String, std::string(text), 0});
}

std::uint32_t Key::SetDword(std::string_view name, std::uint32_t number) const {
  return Set(Value{std::string(name), ValueType::Dword, {}, number});
}

std::uint32_t Key::SetQword(std::string_view name, std::uint64_t number) const {
  return Set(Value{std::string(name), ValueType::Qword, {}, number});
}

std::uint32_t Key::DeleteValue(std::string_view name) const {
  return Rewrite([&](std::vector<Value>& values) {
    // Only the first match in any case is removed.
    auto it = std::find_if(values.begin(), values.end(), [&](const Value& v) { return SameName(v.name, name); });
    if (it == values.end()) return kErrorFileNotFound;
    values.erase(it);
    return kErrorSuccess;
  });
}

std::uint32_t DeleteKey(Root root, std::string_view subkey) {
  auto names = SplitNames(subkey);
  if (!names) return names.error();
  // An empty list, as for "" or "\\", would name the root folder itself.
  if (names->empty()) return kErrorAccessDenied;  // a root is not removed
  auto dir = Resolve(root, subkey, false);
  if (!dir) return dir.error();
  std::error_code ec;
  // remove_all deletes the folder together with its ".values" and all subkeys.
  fs::remove_all(*dir, ec);
  return ec ? WindowsCode(ec.value()) : kErrorSuccess;
}

namespace {
// IN_ONLYDIR makes adding a watch fail on anything but a folder. The other bits cover entries
// made, removed or renamed in a folder, and the folder's own removal or move.
constexpr std::uint32_t kWatchMask =
    IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
}

WinResult<Watch> Watch::Open(const Key& key, bool subtree) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(WindowsCode(errno));
  Watch w(fd, subtree);
  if (std::uint32_t rc = w.Add(key.Dir())) return std::unexpected(rc);
  return w;
}

// Watches dir and records its watch descriptor. For a subtree watch it then recurses into each
// subfolder; failures below the first folder are ignored, so a subfolder that vanishes meanwhile
// does not fail the watch.
std::uint32_t Watch::Add(const std::string& dir) {
  int wd = inotify_add_watch(fd_, dir.c_str(), kWatchMask);
  if (wd < 0) return WindowsCode(errno);
  dirs_.emplace_back(wd, dir);
  if (!subtree_) return kErrorSuccess;
  DIR* d = opendir(dir.c_str());
  if (!d) return kErrorSuccess;  // removed meanwhile: its removal is the change
  std::vector<std::string> subs;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != ".." && IsDir(dir + "/" + e->d_name)) subs.push_back(dir + "/" + e->d_name);
  }
  closedir(d);
  for (const auto& s : subs) (void)Add(s);
  return kErrorSuccess;
}

// The source's descriptor becomes -1 so that only one object closes it.
Watch::Watch(Watch&& other) noexcept : fd_(std::exchange(other.fd_, -1)), subtree_(other.subtree_), dirs_(std::move(other.dirs_)) {}

Watch& Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    subtree_ = other.subtree_;
    dirs_ = std::move(other.dirs_);
  }
  return *this;
}

Watch::~Watch() {
  if (fd_ >= 0) close(fd_);
}

WinResult<int> Watch::Changes() {
  int changes = 0;
  // The buffer is aligned for inotify_event because records are read in place through the cast
  // below.
  alignas(inotify_event) char buf[8192];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The descriptor is nonblocking, so EAGAIN means the queue is drained and the count so far is
    // returned.
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) return std::unexpected(WindowsCode(errno));
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      // Each record is the fixed header followed by len bytes of padded name.
      p += sizeof(inotify_event) + e->len;
      // IN_IGNORED marks a watch that went away and is no change of its own. An overflow means
      // events were lost, so it counts as one change.
      if (e->mask & (IN_IGNORED | IN_Q_OVERFLOW)) {
        if (e->mask & IN_Q_OVERFLOW) ++changes;
        continue;
      }
      std::string_view name = e->len ? std::string_view(e->name) : std::string_view();
      bool is_dir = e->mask & IN_ISDIR;
      // A nameless event concerns the watched folder itself and is counted. A named event counts
      // only for a subfolder or the ".values" file.
      if (!is_dir && !name.empty() && name != kValuesFile) continue;  // nothing of ours
      ++changes;
      // A subfolder that is made or moved in under a subtree watch is found through its parent's
      // watch descriptor and watched too. Add's scan also picks up folders already made inside it.
      if (subtree_ && is_dir && (e->mask & (IN_CREATE | IN_MOVED_TO))) {
        auto it = std::find_if(dirs_.begin(), dirs_.end(), [&](const auto& d) { return d.first == e->wd; });
        if (it != dirs_.end()) (void)Add(it->second + "/" + std::string(name));
      }
    }
  }
  return changes;
}

}  // namespace hya::platform::registry
