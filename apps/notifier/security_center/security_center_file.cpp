/*
 * Keeps the Security Center status file as a JSON object keyed by product class name, and every
 * change goes through Rewrite. Rewrite opens and flocks the separate lock file, reads the current
 * document, lets a lambda for each operation edit it, then prints it and replaces the file with a
 * synced temporary file renamed over it. The lock's descriptor closes only when Rewrite returns,
 * after the rename, so the next writer reads a document that already holds this one's edit.
 * Register makes or refreshes an entry, UpdateStatus and UpdateSubstatus need an existing entry,
 * and Unregister removes one. The first three count each write of the entry and stamp its time.
 */
#include "apps/notifier/security_center/security_center_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "apps/notifier/common/debug_trace.hpp"
#include "apps/notifier/common/json.hpp"
#include "platform/unique_fd.hpp"
#include "platform/windows_code.hpp"

namespace hya::notifier {

namespace {

constexpr std::string_view kDefaultCommonAppData = "/var/lib/hya";
// The pause between lock attempts: with the default 1000 ms wait, that is about 200 tries before
// kWscPending.
constexpr std::chrono::milliseconds kLockRetry{5};

// errno goes through the platform's Windows code and then into the 0x8007 result form, so callers
// see Security Center codes rather than errno values.
std::uint32_t ErrnoResult(int err) { return HresultFromWin32(platform::WindowsCode(err)); }


// Takes the exclusive lock, trying until wait has passed: 0, kWscPending or an I/O error.
std::uint32_t LockWithin(int fd, std::chrono::milliseconds wait) {
  // The lock is tried without blocking so the wait can be bounded. The deadline is checked only
  // after a failed try, so even a zero wait makes one attempt.
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    // An interrupted call is retried at once without looking at the deadline.
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return ErrnoResult(errno);
    if (std::chrono::steady_clock::now() >= deadline) return kWscPending;
    std::this_thread::sleep_for(kLockRetry);
  }
}

// The file's document; a missing, empty or unreadable text gives an empty object.
std::uint32_t ReadDocument(const std::string& path, Json& document) {
  platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (fd.get() < 0) {
    // A missing file is not an error: the text stays empty and becomes a fresh object below. Any
    // other open failure ends the call before anything is written.
    if (errno != ENOENT) return ErrnoResult(errno);
  } else {
    char buffer[4096];
    for (;;) {
      ssize_t n = read(fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ErrnoResult(errno);
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // A parse failure or a JSON value other than an object is replaced by an empty object, and the
  // next print overwrites it. Only non-empty text is traced, so a new or empty file is replaced
  // silently, while a file holding "[]" is reported.
  document = ParseJson(text);
  if (!cJSON_IsObject(document.get())) {
    if (!text.empty()) TRACE(kTraceWarning, kTraceSecurityCenter, "Replacing unreadable %s", path);
    document.reset(cJSON_CreateObject());
  }
  return 0;
}

std::uint32_t WriteAll(int fd, std::string_view data) {
  // write may take fewer bytes than asked, so the view is trimmed by what was written and the loop
  // goes on until nothing is left.
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoResult(errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Replaces the file at path with text: a temporary file beside it, synced and renamed.
std::uint32_t ReplaceFile(const std::string& path, const std::string& text) {
  // The temporary file sits in the same folder, so the rename stays on one filesystem and readers
  // see either the whole old file or the whole new one.
  std::string temporary = path + ".XXXXXX";
  int raw = mkostemp(temporary.data(), O_CLOEXEC);
  if (raw < 0) return ErrnoResult(errno);
  std::uint32_t result = 0;
  {
    platform::UniqueFd fd(raw);
    // mkostemp creates the file readable only by its owner, and the header promises mode 0644 for
    // other tools.
    if (fchmod(fd.get(), 0644) != 0) result = ErrnoResult(errno);
    if (result == 0) result = WriteAll(fd.get(), text);
    // The data is synced before the rename, so the name never points at contents that have not
    // reached the disk.
    if (result == 0 && fsync(fd.get()) != 0) result = ErrnoResult(errno);
  }
  // The inner scope has already closed the descriptor, so the rename moves a finished file.
  if (result == 0 && rename(temporary.c_str(), path.c_str()) != 0) result = ErrnoResult(errno);
  // On any failure the temporary file is removed. After a successful rename its name no longer
  // exists.
  if (result != 0) unlink(temporary.c_str());
  return result;
}

std::string UtcNow() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1. If Format fails, "time" is
  // written as an empty string.
  return Format("%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                utc.tm_min, utc.tm_sec)
      .value_or(std::string());
}

// Any value other than on or snoozed reads as "off", so a state of 7 is written as "off".
std::string_view StateText(int state) {
  if (state == kWscStateOn) return "on";
  if (state == kWscStateSnoozed) return "snoozed";
  return "off";
}

// Sets object[key] = value in place (a new key goes last).
void Put(cJSON* object, const char* key, cJSON* value) {
  // Replacing keeps the key where it was in the object. Only a key the entry lacks is appended.
  if (cJSON_GetObjectItemCaseSensitive(object, key)) {
    cJSON_ReplaceItemInObjectCaseSensitive(object, key, value);
  } else {
    cJSON_AddItemToObject(object, key, value);
  }
}

// Counts one more write of the entry.
void Stamp(cJSON* entry) {
  // A missing "writes" counts as 0, so the first stamp of an entry writes 1.
  std::int64_t writes = JsonInt(entry, "writes", 0);
  Put(entry, "writes", cJSON_CreateNumber(static_cast<double>(writes + 1)));
  Put(entry, "time", cJSON_CreateString(UtcNow().c_str()));
}

std::string ClassKey(SecurityProduct product) { return std::string(ProductClassName(product)); }

}  // namespace

std::string_view ProductClassName(SecurityProduct product) {
  switch (product) {
    case SecurityProduct::AntiVirus: return "AntiVirusProduct";
    case SecurityProduct::AntiSpyware: return "AntiSpywareProduct";
    case SecurityProduct::Firewall: return "FirewallProduct";
  }
  return "";
}

std::string SecurityCenterFolder() {
  const char* configured = std::getenv("HYA_COMMON_APPDATA");
  // An empty HYA_COMMON_APPDATA is treated like an unset one.
  return configured && *configured ? configured : std::string(kDefaultCommonAppData);
}

SecurityCenterFile::SecurityCenterFile(std::string folder, std::chrono::milliseconds lockWait)
    : folder_(std::move(folder)), lockWait_(lockWait) {}

std::string SecurityCenterFile::FilePath() const { return folder_ + "/" + std::string(kSecurityCenterFileName); }

std::string SecurityCenterFile::LockPath() const { return folder_ + "/" + std::string(kSecurityCenterLockName); }

template <class Edit>
std::uint32_t SecurityCenterFile::Rewrite(Edit edit) const {
  // The lock lives on a separate file because the data file is replaced by rename: a flock on it
  // would stay on the old inode while the next writer opens the new one.
  platform::UniqueFd lock(open(LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (lock.get() < 0) return ErrnoResult(errno);
  // A pending or failed lock returns before the document is read, so nothing is written.
  if (std::uint32_t result = LockWithin(lock.get(), lockWait_)) return result;
  Json document;
  if (std::uint32_t result = ReadDocument(FilePath(), document)) return result;
  // A non-zero answer from the edit, such as kWscNotRegistered, leaves the file as it was.
  if (std::uint32_t result = edit(document.get())) return result;
  // cJSON_Print allocates the text, so it is copied out and freed with cJSON_free. A null result
  // means the print could not allocate.
  char* text = cJSON_Print(document.get());
  if (!text) return HresultFromWin32(platform::kErrorNotEnoughMemory);
  std::string printed(text);
  cJSON_free(text);
  return ReplaceFile(FilePath(), printed + "\n");  // the lock goes with its descriptor
}

std::uint32_t SecurityCenterFile::Register(SecurityProduct product, std::string_view displayName,
                                           std::string_view path) const {
  return Rewrite([&](cJSON* document) -> std::uint32_t {
    std::string key = ClassKey(product);
    cJSON* entry = cJSON_GetObjectItemCaseSensitive(document, key.c_str());
    // A key holding something other than an object is deleted and rebuilt as a fresh entry. An
    // existing object keeps its state, upToDate and substatus, and only its name and path are
    // replaced.
    bool fresh = !cJSON_IsObject(entry);
    if (fresh) {
      cJSON_DeleteItemFromObjectCaseSensitive(document, key.c_str());
      entry = cJSON_AddObjectToObject(document, key.c_str());
    }
    Put(entry, "displayName", cJSON_CreateString(std::string(displayName).c_str()));
    Put(entry, "path", cJSON_CreateString(std::string(path).c_str()));
    if (fresh) {
      Put(entry, "state", cJSON_CreateString(std::string(StateText(kWscStateOff)).c_str()));
      // The firewall entry is made without "upToDate", matching UpdateStatus, which never writes
      // it for the firewall.
      if (product != SecurityProduct::Firewall) Put(entry, "upToDate", cJSON_CreateFalse());
      Put(entry, "substatus", cJSON_CreateNumber(0));
    }
    Stamp(entry);
    return 0;
  });
}

std::uint32_t SecurityCenterFile::UpdateStatus(SecurityProduct product, int state, bool upToDate) const {
  return Rewrite([&](cJSON* document) -> std::uint32_t {
    cJSON* entry = cJSON_GetObjectItemCaseSensitive(document, ClassKey(product).c_str());
    // A product with no entry is answered kWscNotRegistered, and its status is not written.
    if (!cJSON_IsObject(entry)) return kWscNotRegistered;
    Put(entry, "state", cJSON_CreateString(std::string(StateText(state)).c_str()));
    if (product != SecurityProduct::Firewall) Put(entry, "upToDate", cJSON_CreateBool(upToDate));
    Stamp(entry);
    return 0;
  });
}

std::uint32_t SecurityCenterFile::UpdateSubstatus(SecurityProduct product, int substatus) const {
  return Rewrite([&](cJSON* document) -> std::uint32_t {
    cJSON* entry = cJSON_GetObjectItemCaseSensitive(document, ClassKey(product).c_str());
    if (!cJSON_IsObject(entry)) return kWscNotRegistered;
    Put(entry, "substatus", cJSON_CreateNumber(substatus));
    Stamp(entry);
    return 0;
  });
}

std::uint32_t SecurityCenterFile::Unregister(SecurityProduct product) const {
  return Rewrite([&](cJSON* document) -> std::uint32_t {
    std::string key = ClassKey(product);
    // Any value under the key counts as an entry to remove. No stamp follows because the entry is
    // gone.
    if (!cJSON_GetObjectItemCaseSensitive(document, key.c_str())) return kWscNotRegistered;
    cJSON_DeleteItemFromObjectCaseSensitive(document, key.c_str());
    return 0;
  });
}

}  // namespace hya::notifier
