// What the host library's unit tests share: a scratch folder removed with all
// it holds, and the toolkit's log records of a scope, kept in order.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <wx/log.h>

namespace hya::hosttest {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    static std::atomic<int> counter{0};
    path = fs::temp_directory_path() / ("hya_host_unit-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(path);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // Writes a file below the folder (its folders made); its path.
  fs::path Write(const fs::path& name, const std::string& text) const {
    fs::path p = path / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  fs::path path;
};

// "Warning: text" and "Error: text" for each record logged while it lives.
class LogRecords : public wxLog {
 public:
  LogRecords() : previous_(wxLog::SetActiveTarget(this)) {}
  ~LogRecords() override { wxLog::SetActiveTarget(previous_); }
  const std::vector<std::string>& lines() const { return lines_; }

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo&) override {
    const char* name = level == wxLOG_Error ? "Error: " : level == wxLOG_Warning ? "Warning: " : "Info: ";
    if (level <= wxLOG_Info) lines_.push_back(name + text.utf8_string());
  }

 private:
  wxLog* previous_;
  std::vector<std::string> lines_;
};

}  // namespace hya::hosttest
