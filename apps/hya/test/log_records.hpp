// The toolkit's log records of a scope, kept in order.
#pragma once

#include <string>
#include <vector>

#include <wx/log.h>

namespace hya::hosttest {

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
