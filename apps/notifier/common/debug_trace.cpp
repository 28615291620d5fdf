#include "apps/notifier/common/debug_trace.hpp"

#include <mutex>
#include <optional>
#include <string>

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

}  // namespace

void OpenTraceSettings() {
  auto& s = Settings();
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

}  // namespace

void TracePlatformLines() {
  platform::SetLogSink([](platform::LogLevel level, std::string_view text) {
    if (TraceEnabled(traceLevel(level), traceComponent(text))) WriteTrace("platform", text);
  });
}

}  // namespace hya::notifier
