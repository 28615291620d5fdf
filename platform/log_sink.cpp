/*
 * Holds one process-wide log sink behind a mutex. LogLine copies the shared_ptr under the lock and
 * calls the sink outside it, so a sink can be replaced while another thread is still calling the
 * old one. The old sink stays alive until that call returns. With no sink set, a line becomes
 * "Level: text" on standard error.
 */
#include "platform/log_sink.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace hya::platform {

namespace {

std::mutex g_mutex;
std::shared_ptr<const LogSink> g_sink;

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "Error";
    case LogLevel::Warning: return "Warning";
    case LogLevel::Info: return "Info";
    case LogLevel::Debug: return "Debug";
  }
  return "";
}

}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard lock(g_mutex);
  // An empty function is stored as null, which LogLine treats as the standard error fallback.
  g_sink = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
}

void LogLine(LogLevel level, std::string_view text) {
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  if (sink) {
    (*sink)(level, text);
    return;
  }
  std::string line = std::string(LevelName(level)) + ": " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace hya::platform
