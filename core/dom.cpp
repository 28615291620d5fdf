/*
 * Implements the settings tree, its counted conditions and the eventfd-backed event handles. Each
 * tree keeps its values and condition counts under one mutex. One condition variable is notified
 * on every store and every raise, so ConditionWait and ShouldExit both wake on any change and
 * recheck their own predicate. The first tree created becomes the process root until it is
 * destroyed, and only stores of the log's keys into the root are passed on to
 * detail::OnSettingChanged. Event handles live in a process-wide table keyed by eventfd number,
 * apart from any tree; ShouldExit joins the two by reading a handle number out of the tree.
 */
#include "core/dom.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.hpp"
#include "core/system.hpp"

namespace HyaCore {

namespace {

std::atomic<CDom*> g_root{nullptr};

// An event object: the eventfd lives as long as the table or a waiter holds it,
// so a handle closed during a wait never lets the number reach another file.
struct EventObject {
  // The eventfd; its number is also the handle, and no two entries can share it while the fd stays
  // open in the table.
  int fd;
  // True for a manual-reset event: WaitForEvents leaves its counter alone instead of reading it to
  // zero.
  bool manual;
  ~EventObject() { close(fd); }
};
// Guards g_events only; each EventObject is used after the lock is dropped, through the shared_ptr
// that a lookup copied out.
std::mutex g_events_mutex;
std::map<std::int64_t, std::shared_ptr<EventObject>> g_events;

// Only changes to these keys reach the disk log: the work folder and name choose its file, and the
// two trace lists choose its modules.
bool Notable(const char* key) {
  std::string_view k(key);
  return k == "app.path.work" || k == "app.name" || k == "app.trace" || k == "app.trace+";
}

// Flattens any value to UTF-8 text: -42 gives "-42", true gives "true", and wide text is converted
// to UTF-8.
std::string TextOf(const DomValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* w = std::get_if<wxString>(&v)) return w->utf8_string();
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return std::get<bool>(v) ? "true" : "false";
}

}  // namespace

struct CDom::Impl {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, DomValue> values;
  std::map<std::string, std::uint64_t> conditions;

  // Stores the value, or erases the key for nullopt; a null or empty key is refused with false.
  // The notify and the log hook run after the lock is released, which the hook needs because it
  // reads this same tree back through Get and the mutex is not recursive.
  bool Store(CDom* self, const char* key, std::optional<DomValue> value) {
    if (!key || !*key) return false;
    {
      std::lock_guard lock(mutex);
      if (value) values[key] = std::move(*value);
      else values.erase(key);
    }
    changed.notify_all();
    if (self == g_root.load() && Notable(key)) detail::OnSettingChanged(key);
    return true;
  }
};

CDom* CDom::New(CDom*, const char*, void*, bool) {
  CDom* dom = new CDom();
  dom->m_pImpl = new Impl();
  CDom* none = nullptr;
  // Only the first tree, or the first one made after the root was destroyed, becomes the root; the
  // arguments are not used.
  g_root.compare_exchange_strong(none, dom);
  return dom;
}

CDom::~CDom() {
  CDom* self = this;
  // Clears the root only when this tree is the root, so destroying any other tree leaves the root
  // in place.
  g_root.compare_exchange_strong(self, nullptr);
  delete m_pImpl;
}

CDom* RootDom() { return g_root.load(); }

bool CDom::Set(const char* key, const char* text) { return m_pImpl->Store(this, key, std::string(text ? text : "")); }
bool CDom::Set(const char* key, const std::string& text) { return m_pImpl->Store(this, key, text); }
bool CDom::Set(const char* key, std::int64_t number) { return m_pImpl->Store(this, key, number); }
bool CDom::Set(const char* key, bool flag) { return m_pImpl->Store(this, key, flag); }
bool CDom::SetWx(const char* key, const wxString& text) { return m_pImpl->Store(this, key, text); }
bool CDom::SetWx(const char* key, std::int64_t number) { return m_pImpl->Store(this, key, number); }
bool CDom::SetNil(const char* key) { return m_pImpl->Store(this, key, std::nullopt); }

std::optional<DomValue> CDom::GetValue(const char* key) const {
  if (!key) return std::nullopt;
  std::lock_guard lock(m_pImpl->mutex);
  auto it = m_pImpl->values.find(key);
  if (it == m_pImpl->values.end()) return std::nullopt;
  return it->second;
}

std::string CDom::Get(const char* key) const {
  auto v = GetValue(key);
  return v ? TextOf(*v) : std::string();
}

// A value read as a flag: a boolean, a number other than 0, or the text "true" or "1".
template <class V>
static bool ReadsTrue(const V& v) {
  if (auto* b = std::get_if<bool>(&v)) return *b;
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  const std::string t = TextOf(v);
  return t == "true" || t == "1";
}

bool CDom::Get(const char* key, bool& out) const {
  auto v = GetValue(key);
  if (!v) return false;
  out = ReadsTrue(*v);
  return true;
}

bool CDom::Get(const char* key, std::int64_t& out) const {
  auto v = GetValue(key);
  if (!v) return false;
  if (auto* i = std::get_if<std::int64_t>(&*v)) {
    out = *i;
    return true;
  }
  if (auto* b = std::get_if<bool>(&*v)) {
    out = *b;
    return true;
  }
  // Anything else must be decimal text with nothing after the number, so "x=y" and "42 " fail and
  // leave out unchanged, as do empty text and text beyond the long long range (errno).
  std::string t = TextOf(*v);
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(t.c_str(), &end, 10);
  if (t.empty() || *end || errno) return false;
  out = n;
  return true;
}

wxString CDom::GetWxString(const char* key) const {
  auto v = GetValue(key);
  if (!v) return wxString();
  if (auto* w = std::get_if<wxString>(&*v)) return *w;
  return wxString::FromUTF8(TextOf(*v));
}

void CDom::ConditionRaise(const char* name) {
  if (!name) return;
  {
    std::lock_guard lock(m_pImpl->mutex);
    ++m_pImpl->conditions[name];
  }
  m_pImpl->changed.notify_all();
}

std::uint64_t CDom::ConditionCount(const char* name) const {
  std::lock_guard lock(m_pImpl->mutex);
  // A null name reads the condition stored under the empty name.
  auto it = m_pImpl->conditions.find(name ? name : "");
  return it == m_pImpl->conditions.end() ? 0 : it->second;
}

std::uint64_t CDom::ConditionWait(const char* name, std::uint64_t seen, int ms) const {
  std::string key = name ? name : "";
  std::unique_lock lock(m_pImpl->mutex);
  auto count = [&] {
    auto it = m_pImpl->conditions.find(key);
    return it == m_pImpl->conditions.end() ? 0 : it->second;
  };
  // The predicate reruns on every wake, including wakes from unrelated stores, so the wait ends
  // only when the count exceeds seen or the time runs out.
  if (ms < 0) m_pImpl->changed.wait(lock, [&] { return count() > seen; });
  else m_pImpl->changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return count() > seen; });
  // Returns the count even on time-out (with seen 0 and nothing raised, a 20 ms wait gives 0), so
  // the caller can pass it back as seen next time.
  return count();
}

wxString CDom::GetPluginWorkdirWx(const wxString& area) {
  wxString work = GetWxString("app.path.work");
  if (work.empty()) return wxString();
  wxString dir = area.empty() ? work : work + "/" + area;
  std::string path = dir.utf8_string();
  struct stat st;
  // Only a missing folder is made. Each prefix of the path ending before a slash, then the whole
  // path, is created with mode 0700, and mkdir's result is ignored, so prefixes that already exist
  // are passed over. For /w/plugins/x that is /w, /w/plugins and /w/plugins/x. Starting at 1 skips
  // the empty prefix of an absolute path.
  if (stat(path.c_str(), &st) != 0) {
    for (std::size_t i = 1; i <= path.size(); ++i)
      if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0700);
    SecureFileOrDirectory(dir, false);
  }
  return dir;
}

bool CDom::ShouldExit(int ms, void*) {
  bool exit = false;
  if (Get("app.exit", exit) && exit) return true;
  std::int64_t stop = -1;
  // When the tree holds a number the core made, the wait is on that event alone (negative ms: no
  // bound), and after a time-out the exit flag is read once more. A number the core did not make
  // falls through to the flag wait.
  if (Get("app.windows.service.stopEvent", stop) && IsEventHandle(stop)) {
    if (WaitForEvents({stop}, ms) == 0) return true;
    return Get("app.exit", exit) && exit;
  }
  // With no stop event, an ms of 0 or less answers from the flag alone, without waiting.
  if (ms <= 0) return false;
  std::unique_lock lock(m_pImpl->mutex);
  // Reads the map directly because the lock is held, and uses ReadsTrue, so an integer 1 stored
  // while waiting ends the wait just as true does.
  return m_pImpl->changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    auto it = m_pImpl->values.find("app.exit");
    return it != m_pImpl->values.end() && ReadsTrue(it->second);
  });
}

std::int64_t CreateEventHandle(bool manual_reset, bool initially_set) {
  // Non-blocking, so a read of an unset event fails at once instead of blocking; the counter
  // starts at 1 for an initially set event.
  int fd = eventfd(initially_set ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return -1;
  std::shared_ptr<EventObject> event(new EventObject{fd, manual_reset});
  std::lock_guard lock(g_events_mutex);
  g_events[fd] = std::move(event);
  return fd;
}

static std::shared_ptr<EventObject> FindEvent(std::int64_t handle) {
  std::lock_guard lock(g_events_mutex);
  auto it = g_events.find(handle);
  return it == g_events.end() ? nullptr : it->second;
}

bool IsEventHandle(std::int64_t handle) { return FindEvent(handle) != nullptr; }

std::uint32_t SetEventHandle(std::int64_t handle) {
  auto e = FindEvent(handle);
  // 6 is the invalid handle. The write adds one to the counter, and EAGAIN, which a non-blocking
  // eventfd gives only when the counter is full, still counts as set.
  if (!e) return 6;
  std::uint64_t one = 1;
  if (write(e->fd, &one, sizeof one) < 0 && errno != EAGAIN) return 31;
  return 0;
}

std::uint32_t ResetEventHandle(std::int64_t handle) {
  auto e = FindEvent(handle);
  if (!e) return 6;
  std::uint64_t n;
  (void)!read(e->fd, &n, sizeof n);
  return 0;
}

std::uint32_t CloseEventHandle(std::int64_t handle) {
  // Declared before the lock so that it is destroyed after the lock is released: the fd is closed
  // outside g_events_mutex, and not closed at all while a waiter still holds its own reference.
  std::shared_ptr<EventObject> e;
  std::lock_guard lock(g_events_mutex);
  auto it = g_events.find(handle);
  if (it == g_events.end()) return 6;
  e = std::move(it->second);
  g_events.erase(it);
  return 0;
}

std::uint32_t WaitForEvents(const std::vector<std::int64_t>& handles, int ms, std::size_t* which) {
  // Every handle is looked up before any waiting; one unknown number makes the whole call return 6
  // at once.
  std::vector<std::shared_ptr<EventObject>> entries;
  for (auto h : handles) {
    auto e = FindEvent(h);
    if (!e) return 6;
    entries.push_back(std::move(e));
  }
  // The deadline is fixed once, so retries after EINTR or a lost race wait only for what is left
  // of ms; a negative ms polls with no bound.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  for (;;) {
    std::vector<pollfd> fds;
    for (const auto& e : entries) fds.push_back({e->fd, POLLIN, 0});
    int timeout = -1;
    if (ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 31;
    if (n == 0) return 258;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // An auto-reset event is consumed by reading its counter to zero, while a manual one is left
      // set. Only the first ready event in list order is reported.
      if (!entries[i]->manual) {
        std::uint64_t v;
        if (read(entries[i]->fd, &v, sizeof v) < 0) continue;  // another waiter took it
      }
      if (which) *which = i;
      return 0;
    }
  }
}

}  // namespace HyaCore
