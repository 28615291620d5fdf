// The process's disk log, tracing by module, and agent events.
//
// The disk log is <app.path.work>/diag/<app.name>.log, one record a line:
// "YYYY-MM-DD HH:MM:SS <Level>: text", the level being Error, Warning,
// Message, Info, Verbose, Debug or Trace(<module>). Records written before the
// work folder is known wait for it; if the process ends first they go to
// standard error. Tracing of a module is on when app.trace or app.trace+ (comma
// lists, any case, "*" for all) names it.
//
// Agent events are JSON lines {"code","severity","time","jtime","data"} in
// <app.path.work>/diag/events.jsonl.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <wx/log.h>
#include <wx/string.h>

namespace HyaCore {

bool LogTraceIsEnabled(const char* module);
void LogTrace(const char* module, const char* file, int line, const char* function, const wxString& message);

// Writes one record to the disk log (level as it appears: "Info", "Trace(Srvc)", ...).
void DiskLogWrite(std::string_view level, std::string_view text);
// The disk log's path ("" while the work folder is unknown).
std::string DiskLogPath();

// A log target of the toolkit that writes the disk log.
class CLog2Disk : public wxLog {
 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;
};

class CAgentEvent {
 public:
  enum Severity { Error = 1, Warning = 2, Info = 3, Debug = 4 };
  static Severity ToSeverity(wxLogLevel level);

  void SetData(const wxString& data) { m_strData = data; }
  void SetJTime(std::int64_t millis) { m_jtime = millis; }
  void SetTime(std::int64_t seconds) { m_time = seconds; }
  void SetEventCode(int code) { m_code = code; }
  void SetSeverity(Severity severity) { m_severity = severity; }

  // The event's JSON line (without the line end).
  std::string ToJson() const;

 private:
  wxString m_strData;
  std::int64_t m_jtime = 0;
  std::int64_t m_time = 0;
  int m_code = 0;
  Severity m_severity = Info;
};

// Quotes text as a JSON string.
std::string JsonQuote(std::string_view text);

namespace detail {
// Called by the tree when the work folder or the trace lists change.
void OnSettingChanged(const char* key);
}  // namespace detail

}  // namespace HyaCore
