#include "apps/notifier/common/debug_trace.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/debug_output.hpp"
#include "platform/log_sink.hpp"
#include "platform/registry.hpp"

namespace hya::notifier {

namespace {

namespace reg = platform::registry;

struct TraceSettings {
  std::mutex mutex;
  TraceMasks masks;
  std::optional<reg::Key> key;
  std::optional<reg::Watch> watch;

  void ReadMasks() {
    if (auto level = key->GetDword("DebugLevel")) masks.level = *level & 0xFFFF;
    if (auto components = key->GetDword("DebugComponents")) masks.components = *components;
  }
  // Takes a change of the key's values, if one came, without waiting.
  void TakeChange() {
    if (!watch) return;
    auto changes = watch->Changes();
    if (!changes) {
      watch.reset();
      key.reset();
      return;
    }
    if (*changes > 0) ReadMasks();
  }
};

TraceSettings& Settings() {
  static TraceSettings* settings = new TraceSettings;  // traces may come from threads ending after main
  return *settings;
}

void tracePlatformLine(platform::LogLevel level, std::string_view text);

// Reading the settings may log a platform line (a malformed line of the key's
// own values) while their lock is held: such lines wait on the reading thread
// and are traced once the lock is released.
thread_local bool t_readingSettings = false;
thread_local std::vector<std::pair<platform::LogLevel, std::string>> t_deferredLines;

// Held around a locked read of the settings; declared before the lock, so
// that the deferred lines go out after it is released.
class SettingsRead {
 public:
  SettingsRead() : outer_(!t_readingSettings) { t_readingSettings = true; }
  ~SettingsRead() {
    if (!outer_) return;
    t_readingSettings = false;
    auto lines = std::move(t_deferredLines);
    t_deferredLines.clear();
    for (const auto& [level, text] : lines) tracePlatformLine(level, text);
  }
  SettingsRead(const SettingsRead&) = delete;
  SettingsRead& operator=(const SettingsRead&) = delete;

 private:
  bool outer_;
};

}  // namespace

void OpenTraceSettings() {
  auto& s = Settings();
  SettingsRead reading;
  std::lock_guard lock(s.mutex);
  auto key = reg::Key::Open(reg::Root::CurrentUser, kNotifierUserKey);
  if (!key) return;
  s.key = std::move(*key);
  s.ReadMasks();
  auto watch = reg::Watch::Open(*s.key, false);
  if (!watch) {
    s.key.reset();
    return;
  }
  s.watch = std::move(*watch);
}

void CloseTraceSettings() {
  auto& s = Settings();
  std::lock_guard lock(s.mutex);
  s.watch.reset();
  s.key.reset();
}

TraceMasks CurrentTraceMasks() {
  auto& s = Settings();
  SettingsRead reading;
  std::lock_guard lock(s.mutex);
  s.TakeChange();
  return s.masks;
}

void SetTraceMasks(TraceMasks masks) {
  auto& s = Settings();
  std::lock_guard lock(s.mutex);
  s.masks = masks;
}

bool TraceEnabled(std::uint32_t level, std::uint32_t component) {
  TraceMasks masks = CurrentTraceMasks();
  return (level & masks.level) != 0 && (component & masks.components) != 0;
}

void WriteTrace(std::string_view function, std::string_view text) {
  std::string line;
  line.reserve(text.size() + function.size() + 4);
  line.append(text).append(" (").append(function).append(")");
  platform::DebugOutput(line);
}

namespace {

std::uint32_t traceLevel(platform::LogLevel level) {
  switch (level) {
    case platform::LogLevel::Error: return kTraceError;
    case platform::LogLevel::Warning: return kTraceWarning;
    case platform::LogLevel::Info: return kTraceInfo;
    case platform::LogLevel::Debug: return kTraceDetail;
  }
  return kTraceError;
}

std::uint32_t traceComponent(std::string_view text) {
  if (text.starts_with("service:")) return kTraceService;
  if (text.starts_with("pipe:")) return kTraceChannel;
  return kTraceUtility;
}

void tracePlatformLine(platform::LogLevel level, std::string_view text) {
  if (t_readingSettings) {
    t_deferredLines.emplace_back(level, std::string(text));
    return;
  }
  if (TraceEnabled(traceLevel(level), traceComponent(text))) WriteTrace("platform", text);
}

}  // namespace

void TracePlatformLines() { platform::SetLogSink(tracePlatformLine); }

}  // namespace hya::notifier
