/*
 * Lines logged through Logger get a UTC stamp and their prefix, then go into a Batcher, whose sink
 * passes each batch to one writer. That writer is a descriptor, a fan-out over several writers, or
 * numbered files that rotate when file 0 would grow past MaxSize. Rotator splits a batch at line
 * ends so that each line lands in the file it would have reached written alone.
 */
#include "log/log.hpp"

#include "platform/fd.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hya::log {

namespace {

class Discard final : public Writer {
 public:
  Result<std::size_t> Write(std::string_view bytes) override { return bytes.size(); }
};

class Multi final : public Writer {
 public:
  explicit Multi(std::vector<WriterPtr> w) : writers_(std::move(w)) {}
  Result<std::size_t> Write(std::string_view bytes) override {
    // Each writer gets the bytes whatever earlier ones returned, and the full size is reported
    // either way.
    for (const auto& w : writers_) (void)w->Write(bytes);
    return bytes.size();
  }

 private:
  std::vector<WriterPtr> writers_;
};

}  // namespace

Result<std::size_t> FdWriter::Write(std::string_view bytes) {
  if (Error e = platform::WriteAll(fd_, bytes)) return std::unexpected(e);
  return bytes.size();
}

WriterPtr MultiWriter(std::vector<WriterPtr> writers) {
  // Null entries become discarding writers, so Multi calls every entry without checks.
  for (auto& w : writers)
    if (!w) w = std::make_shared<Discard>();
  if (writers.size() == 1) return writers.front();
  return std::make_shared<Multi>(std::move(writers));
}

std::string Rotator::name(int n) const { return fmt::format("{}-{}.log", Path, n); }

Result<std::shared_ptr<Rotator>> Rotator::Open(std::string path, mode_t mode) {
  auto r = std::make_shared<Rotator>();
  r->Path = path.empty() ? "log" : std::move(path);
  r->Mode = mode;
  // O_APPEND keeps writes at the end of an existing file 0, whose size is read below so that
  // rotation counts what it already holds.
  r->file_ = ::open(r->name(0).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (r->file_ < 0) return std::unexpected(Error::Errno("open " + r->name(0), errno));
  struct stat st {};
  if (::fstat(r->file_, &st) != 0) return std::unexpected(Error::Errno("stat " + r->name(0), errno));
  // An existing file already over MaxSize makes the first write rotate.
  r->size_ = std::min<std::int64_t>(st.st_size, 1'000'000'000);
  return r;
}

Result<WriterPtr> OpenAsWriter(std::string path, mode_t mode) {
  auto r = Rotator::Open(std::move(path), mode);
  if (!r) return std::unexpected(r.error());
  return WriterPtr(*r);
}

Rotator::~Rotator() { (void)Close(); }  // nobody is left to tell

Result<std::size_t> Rotator::Write(std::string_view bytes) {
  const std::size_t total = bytes.size();
  auto lineEnd = [&](std::size_t from) {
    const std::size_t nl = bytes.find('\n', from);
    return nl == std::string_view::npos ? bytes.size() : nl + 1;
  };
  while (!bytes.empty()) {
    // The first line decides on a new file; as many following lines as fit go with it.
    std::size_t n = size_ + static_cast<std::int64_t>(bytes.size()) <= MaxSize ? bytes.size() : lineEnd(0);
    if (size_ + static_cast<std::int64_t>(n) > MaxSize) (void)Rotate();  // its failure shows as "not open"
    for (std::size_t next; n < bytes.size() && size_ + static_cast<std::int64_t>(next = lineEnd(n)) <= MaxSize;) n = next;
    if (file_ < 0) return std::unexpected(Error::New(Path + ": is not open"));
    size_ += static_cast<std::int64_t>(n);
    if (Error e = platform::WriteAll(file_, bytes.substr(0, n))) return std::unexpected(e);
    bytes.remove_prefix(n);
  }
  return total;
}

Error Rotator::Rotate() {
  (void)Close();  // a file that fails to close is rotated all the same; the new one's opening counts
  // Renames run from the oldest down: with Count 3, file 1 replaces 2 before 0 moves into 1.
  for (int k = Count - 1; k >= 1; --k) std::rename(name(k - 1).c_str(), name(k).c_str());
  // Appending: a file 0 whose rename failed keeps what it holds.
  file_ = ::open(name(0).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, Mode);
  size_ = 0;
  if (file_ < 0) return Error::Errno("open " + name(0), errno);
  return {};
}

Error Rotator::Close() {
  // file_ is set to -1 before close, so a second Close returns without error even after a failed
  // close.
  if (file_ < 0) return {};
  int fd = file_;
  file_ = -1;
  if (::close(fd) != 0) return Error::Errno("close", errno);
  return {};
}

Logger::Logger(std::vector<WriterPtr> writers)
    : wr_(MultiWriter(std::move(writers))), batch_([w = wr_.get()](std::string_view lines) { (void)w->Write(lines); }) {}

void Logger::AppendStamp(std::string& out) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // The stamp is rebuilt only when the second changes; within one second every line reuses stamp_.
  if (now != stampSecond_) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    // strftime returns how many characters it wrote, so assign takes just the formatted stamp.
    stamp_.assign(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc));
    stampSecond_ = now;
  }
  out.append(stamp_);
}

void Logger::LogLines(std::string_view prefix, std::span<const std::string_view> texts) {
  // All texts go into one Append under the batcher's lock, so no other caller's line falls between
  // them, and that lock also guards stamp_.
  batch_.Append([&](std::string& out) {
    for (std::string_view text : texts) {
      AppendStamp(out);
      out.append(prefix).append(text).push_back('\n');
    }
  });
}

}  // namespace hya::log
