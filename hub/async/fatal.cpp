/*
 * Keeps the process-wide last-line sink behind a mutex; Abort and Exit write one line through it,
 * or to standard error, before ending the process.
 */
#include "async/fatal.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <unistd.h>

namespace hya {

namespace {

std::mutex g_mutex;
std::shared_ptr<const LastLineSink> g_sink;

void writeLastLine(std::string_view line) {
  // The sink is copied under the lock and called outside it, so a replacement cannot destroy the
  // sink while it runs.
  std::shared_ptr<const LastLineSink> sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  if (sink) {
    (*sink)(line);
    return;
  }
  std::string out(line);
  out.push_back('\n');
  [[maybe_unused]] auto n = ::write(2, out.data(), out.size());  // nobody to tell
}

}  // namespace

void SetLastLineSink(LastLineSink sink) {
  std::lock_guard lock(g_mutex);
  // An empty function is stored as null, which sends later lines to standard error.
  g_sink = sink ? std::make_shared<const LastLineSink>(std::move(sink)) : nullptr;
}

void Abort(std::string_view line) {
  writeLastLine(line);
  std::abort();
}

void Exit(int status, std::string_view line) {
  writeLastLine(line);
  std::exit(status);
}

}  // namespace hya
