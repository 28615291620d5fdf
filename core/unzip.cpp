#include "core/unzip.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <wx/wfstream.h>
#include <wx/zipstrm.h>

namespace HyaCore {

namespace {

std::uint32_t Le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t Le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Checks every name and type in the central directory as stored (the toolkit's
// reader drops a leading '/' and, reading the entries in order, the symbolic
// link bit). False when one is unsafe or the directory cannot be read.
bool CentralDirectoryIsSafe(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return false;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> close(f, std::fclose);
  if (std::fseek(f, 0, SEEK_END) != 0) return false;
  long size = std::ftell(f);
  if (size < 22) return false;
  long tail = std::min<long>(size, 22 + 65535);
  std::vector<unsigned char> buf(static_cast<std::size_t>(tail));
  if (std::fseek(f, size - tail, SEEK_SET) != 0 || std::fread(buf.data(), 1, buf.size(), f) != buf.size()) return false;
  long eocd = -1;
  for (long i = tail - 22; i >= 0; --i)
    if (Le32(&buf[static_cast<std::size_t>(i)]) == 0x06054b50) {
      eocd = i;
      break;
    }
  if (eocd < 0) return false;
  const unsigned char* e = &buf[static_cast<std::size_t>(eocd)];
  std::uint32_t count = Le16(e + 10), dir_size = Le32(e + 12), dir_offset = Le32(e + 16);
  if (count == 0xFFFF || dir_offset == 0xFFFFFFFF) return false;  // ZIP64: not what packages are
  if (static_cast<long>(dir_offset) + static_cast<long>(dir_size) > size) return false;
  std::vector<unsigned char> dir(dir_size);
  if (std::fseek(f, static_cast<long>(dir_offset), SEEK_SET) != 0 || std::fread(dir.data(), 1, dir.size(), f) != dir.size())
    return false;
  std::size_t at = 0;
  for (std::uint32_t n = 0; n < count; ++n) {
    if (at + 46 > dir.size() || Le32(&dir[at]) != 0x02014b50) return false;
    const unsigned char* h = &dir[at];
    std::uint32_t made_by_os = h[5], name_len = Le16(h + 28), extra_len = Le16(h + 30), comment_len = Le16(h + 32);
    std::uint32_t external = Le32(h + 38);
    if (at + 46 + name_len + extra_len + comment_len > dir.size()) return false;
    std::string name(reinterpret_cast<const char*>(h + 46), name_len);
    if (!IsSafeEntryName(name)) return false;
    if (made_by_os == 3 && ((external >> 16) & S_IFMT) == S_IFLNK) return false;
    at += 46 + name_len + extra_len + comment_len;
  }
  return true;
}

// The process's umask, read without changing it (umask(2) would, for a moment, for every thread).
mode_t ProcessUmask() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return 022;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> close(f, std::fclose);
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned mask = 0;
    if (std::sscanf(line, "Umask: %o", &mask) == 1) return static_cast<mode_t>(mask & 0777);
  }
  return 022;
}

// What one extraction has done so far, undone unless it is committed.
class Extraction {
 public:
  Extraction(mode_t umask, const UnzipLimits& limits) : umask_(umask), limits_(limits) {}
  ~Extraction() {
    for (const auto& file : files_) unlink(file.temporary.c_str());
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) rmdir(it->c_str());
  }

  // Makes folder and the missing ones above it, remembering those it made.
  bool MakeFolders(std::filesystem::path folder) {
    while (!folder.empty() && !folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    if (folder.empty()) return true;
    struct stat st;
    if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (!MakeFolders(folder.parent_path())) return false;
    if (mkdir(folder.c_str(), 0755) != 0) return errno == EEXIST;
    folders_.push_back(folder.string());
    return true;
  }

  // Writes the entry's data to a temporary file beside target.
  bool Write(wxZipInputStream& zip, const wxZipEntry& entry, const std::string& target) {
    if (!MakeFolders(std::filesystem::path(target).parent_path())) return false;
    std::string tmp = target + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    files_.push_back({tmp, target});
    bool ok = true;
    std::uint64_t bytes = 0;
    char buf[65536];
    while (ok) {
      zip.Read(buf, sizeof buf);
      std::size_t n = zip.LastRead();
      bytes += n;
      total_ += n;
      // The declared size was checked; this holds an archive that lies about it.
      if (bytes > limits_.entry_bytes || total_ > limits_.archive_bytes) ok = false;
      for (std::size_t done = 0; ok && done < n;) {
        ssize_t w = write(fd, buf + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ok = false;
        else done += static_cast<std::size_t>(w);
      }
      if (n == 0 || zip.GetLastError() != wxSTREAM_NO_ERROR) break;
    }
    // The end of an entry is EOF; a bad CRC or a cut-off stream is a read error.
    if (zip.GetLastError() != wxSTREAM_EOF && zip.GetLastError() != wxSTREAM_NO_ERROR) ok = false;
    mode_t mode = entry.IsMadeByUnix() ? static_cast<mode_t>(entry.GetMode() & 0777) : 0644;
    mode &= ~(umask_ | S_IWGRP | S_IWOTH);
    if (ok && fchmod(fd, mode) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    return ok;
  }

  // Counts an entry's declared size: false when it is over a limit.
  bool Declare(const wxZipEntry& entry) {
    wxFileOffset size = entry.GetSize();
    if (size < 0) return true;  // unknown until read
    declared_ += static_cast<std::uint64_t>(size);
    return static_cast<std::uint64_t>(size) <= limits_.entry_bytes && declared_ <= limits_.archive_bytes;
  }

  // Renames every file into place; what it made stays.
  bool Commit() {
    bool ok = true;
    for (const auto& file : files_) {
      if (ok && std::rename(file.temporary.c_str(), file.target.c_str()) != 0) ok = false;
      if (!ok) unlink(file.temporary.c_str());
    }
    files_.clear();
    if (ok) folders_.clear();
    return ok;
  }

 private:
  struct File {
    std::string temporary, target;
  };
  mode_t umask_;
  UnzipLimits limits_;
  std::vector<File> files_;
  std::vector<std::string> folders_;  // made by this extraction, outermost first
  std::uint64_t declared_ = 0, total_ = 0;
};

}  // namespace

bool IsSafeEntryName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

bool Unzip(const wxString& archive, const wxString& folder, UnzipCallback callback, void* context,
           const UnzipLimits& limits) {
  const std::string path = archive.utf8_string();
  if (!CentralDirectoryIsSafe(path)) return false;
  wxFFileInputStream file(archive);
  if (!file.IsOk()) return false;
  wxZipInputStream zip(file);
  if (!zip.IsOk()) return false;
  const std::string base = folder.utf8_string();
  Extraction extraction(ProcessUmask(), limits);
  for (;;) {
    std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry());
    if (!entry) break;
    const std::string name = entry->GetName(wxPATH_UNIX).utf8_string();
    if (!IsSafeEntryName(name)) return false;  // the local header disagrees with the directory
    const std::string target = base + "/" + name;
    if (!callback || !callback(context, *entry, wxString::FromUTF8(target))) continue;
    if (!extraction.Declare(*entry)) return false;
    if (entry->IsDir()) {
      if (!extraction.MakeFolders(target)) return false;
    } else if (!extraction.Write(zip, *entry, target)) {
      return false;
    }
  }
  return zip.GetLastError() == wxSTREAM_EOF && extraction.Commit();
}

}  // namespace HyaCore
