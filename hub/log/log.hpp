// The runner's line logger and its rotating log files.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <sys/types.h>

#include "async/error.hpp"

namespace hya::log {

// A destination of bytes, written synchronously.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<std::size_t> Write(std::string_view bytes) = 0;
};
using WriterPtr = std::shared_ptr<Writer>;

// Writes to a descriptor it does not own (standard error, say).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<std::size_t> Write(std::string_view bytes) override;

 private:
  int fd_;
};

// Every call goes to each writer in order; their errors are ignored. Absent
// writers discard; a list of one writer is that writer.
WriterPtr MultiWriter(std::vector<WriterPtr> writers);

// Numbered files "<base>-<n>.log": 0 is written, 1 and 2 are older.
class Rotator final : public Writer {
 public:
  static constexpr std::int64_t kMaxSize = 1'000'000;
  static constexpr int kCount = 3;

  static Result<std::shared_ptr<Rotator>> Open(std::string path, mode_t mode);
  ~Rotator() override;

  Result<std::size_t> Write(std::string_view bytes) override;
  // Starts a new file 0, the older ones moved up by one.
  Error Rotate();
  Error Close();

  std::string Path;
  std::int64_t MaxSize = kMaxSize;
  int Count = kCount;
  mode_t Mode = 0644;

 private:
  std::string name(int n) const;
  int file_ = -1;
  std::int64_t size_ = 0;
};

Result<WriterPtr> OpenAsWriter(std::string path, mode_t mode);

// One line per call: the UTC time (RFC 3339, seconds), the prefix, the text, a line end.
class Logger {
 public:
  explicit Logger(std::vector<WriterPtr> writers) : wr_(MultiWriter(std::move(writers))) { buf_.reserve(80); }
  void Log(std::string_view prefix, std::string_view text);
  template <class... A>
  void Logf(std::string_view prefix, fmt::format_string<A...> f, A&&... a) {
    Log(prefix, fmt::format(f, std::forward<A>(a)...));
  }

 private:
  std::mutex mu_;
  WriterPtr wr_;
  std::string buf_;
};

}  // namespace hya::log
