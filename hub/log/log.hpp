// The runner's line logger and its rotating log files.
#pragma once

#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <sys/types.h>

#include "async/error.hpp"
#include "log/batch.hpp"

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

// Numbered files "<base>-<n>.log": 0 is written, 1 and 2 are older. A write of
// several lines is split at line ends so that each line goes where it would
// have gone written alone.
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

// Lines of the UTC time (RFC 3339, seconds), the prefix, the text and a line end,
// written in batches (see Batcher) to every writer; the writers see one call at a time.
class Logger {
 public:
  explicit Logger(std::vector<WriterPtr> writers);
  void Log(std::string_view prefix, std::string_view text) { LogLines(prefix, {&text, 1}); }
  // The lines go out together, in order, each with its own time and prefix.
  void LogLines(std::string_view prefix, std::span<const std::string_view> texts);
  template <class... A>
  void Logf(std::string_view prefix, fmt::format_string<A...> f, A&&... a) {
    Log(prefix, fmt::format(f, std::forward<A>(a)...));
  }
  // Returns once every line logged so far is written.
  void Flush() { batch_.Flush(); }

 private:
  void AppendStamp(std::string& out);

  WriterPtr wr_;
  std::time_t stampSecond_ = -1;  // the second stamp_ shows; guarded by the batcher
  std::string stamp_;
  Batcher batch_;  // last: its thread writes to wr_
};

}  // namespace hya::log
