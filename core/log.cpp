/*
 * Implements the process-wide disk log, module tracing and the writing of agent events. One static
 * DiskLog holds the open file, the records waiting for it and the trace set, all under one mutex.
 * The root tree calls detail::OnSettingChanged when the work folder, the name or a trace list
 * changes, and that call either opens the file or rebuilds the trace set from the root's current
 * values. The toolkit's log target, LogTrace and DiskLogWrite all end in DiskLog::Write.
 */
#include "core/log.hpp"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <unistd.h>
#include <vector>

#include "core/dom.hpp"
#include "core/system.hpp"

namespace HyaCore {

namespace {

std::string Lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Adds the names of one comma list, each trimmed of spaces and tabs and lowercased; empty items
// are skipped, and "*" sets all instead of being added. "Appl, hya.Heartbeat" adds appl and
// hya.heartbeat.
void AddList(std::set<std::string>& names, bool& all, const std::string& list) {
  std::size_t start = 0;
  // The <= lets the item after the last comma, or a list without commas, be read; an empty list
  // reads one empty item and stops.
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string name = list.substr(start, comma - start);
    auto b = name.find_first_not_of(" \t"), e = name.find_last_not_of(" \t");
    if (b != std::string::npos) {
      name = Lowered(name.substr(b, e - b + 1));
      if (name == "*") all = true;
      else names.insert(name);
    }
    start = comma + 1;
  }
}

std::string Stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    // A failed or zero-length write drops the rest of the record without reporting it.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The process's disk log: records wait in memory until the work folder is
// known, and go to standard error if the process ends before.
class DiskLog {
 public:
  // g_log is static, so this runs at process exit: records still waiting because no file was ever
  // opened go to standard error (fd 2).
  ~DiskLog() {
    std::lock_guard lock(mutex_);
    for (const auto& line : pending_) WriteAll(2, line);
    pending_.clear();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  void Write(std::string_view level, std::string_view text) {
    // The line is formatted before the lock is taken. While no file is open, records are kept up
    // to kMaxPending and dropped beyond that.
    std::string line = Stamp() + " " + std::string(level) + ": " + std::string(text) + "\n";
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) WriteAll(fd_, line);
    else if (pending_.size() < kMaxPending) pending_.push_back(std::move(line));
  }

  void Open(const std::string& path) {
    std::lock_guard lock(mutex_);
    // Called on every change of the work folder or name, so reopening the path already open is
    // skipped, and a failed open keeps the current file. Waiting records are flushed in the order
    // they were written.
    if (path == path_ && fd_ >= 0) return;
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
    path_ = path;
    for (const auto& line : pending_) WriteAll(fd_, line);
    pending_.clear();
  }

  std::string Path() {
    std::lock_guard lock(mutex_);
    return fd_ >= 0 ? path_ : std::string();
  }

  void SetTraces(std::set<std::string> names, bool all) {
    std::lock_guard lock(mutex_);
    traces_ = std::move(names);
    trace_all_ = all;
  }
  bool Traces(const char* module) {
    std::lock_guard lock(mutex_);
    // The module is lowercased to match the lowered list names, so "CMD" matches "Cmd"; a null
    // module is on only under "*".
    return trace_all_ || (module && traces_.count(Lowered(module)));
  }

 private:
  static constexpr std::size_t kMaxPending = 10000;
  std::mutex mutex_;
  int fd_ = -1;
  std::string path_;
  std::vector<std::string> pending_;
  std::set<std::string> traces_;
  bool trace_all_ = false;
};

DiskLog g_log;

}  // namespace

namespace detail {

void OnSettingChanged(const char* key) {
  CDom* dom = RootDom();
  if (!dom) return;
  std::string_view k(key);
  // Both lists are reread and the set is replaced whole, so a name removed from either list stops
  // being traced.
  if (k == "app.trace" || k == "app.trace+") {
    std::set<std::string> names;
    bool all = false;
    AddList(names, all, dom->Get("app.trace"));
    AddList(names, all, dom->Get("app.trace+"));
    g_log.SetTraces(std::move(names), all);
    return;
  }
  std::string name = dom->Get("app.name");
  // The file needs both the work folder and the name, and whichever is set second opens it;
  // GetPluginWorkdirWx makes the diag folder when it is missing.
  if (dom->Get("app.path.work").empty() || name.empty()) return;
  wxString diag = dom->GetPluginWorkdirWx("diag");
  if (!diag.empty()) g_log.Open(diag.utf8_string() + "/" + name + ".log");
}

}  // namespace detail

bool LogTraceIsEnabled(const char* module) { return g_log.Traces(module); }

void LogTrace(const char* module, const char*, int, const char*, const wxString& message) {
  if (!LogTraceIsEnabled(module)) return;
  // The module keeps its own case in the level text, although it was matched lowercased.
  g_log.Write(std::string("Trace(") + (module ? module : "") + ")", message.utf8_string());
}

void DiskLogWrite(std::string_view level, std::string_view text) { g_log.Write(level, text); }

std::string DiskLogPath() { return g_log.Path(); }

void CLog2Disk::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) {
  std::string name;
  switch (level) {
    case wxLOG_FatalError:
    case wxLOG_Error: name = "Error"; break;
    case wxLOG_Warning: name = "Warning"; break;
    case wxLOG_Message: name = "Message"; break;
    case wxLOG_Status:
    case wxLOG_Info: name = "Info"; break;
    case wxLOG_Trace: {
      wxString mask;
      // Trace records take their module name from the record's trace mask.
      info.GetStrValue(wxLOG_KEY_TRACE_MASK, &mask);
      name = "Trace(" + mask.utf8_string() + ")";
      break;
    }
    default: name = "Debug"; break;
  }
  g_log.Write(name, msg.utf8_string());
}

CAgentEvent::Severity CAgentEvent::ToSeverity(wxLogLevel level) {
  switch (level) {
    case wxLOG_FatalError:
    case wxLOG_Error: return Error;
    case wxLOG_Warning: return Warning;
    case wxLOG_Message:
    case wxLOG_Status:
    case wxLOG_Info: return Info;
    default: return Debug;
  }
}

std::string JsonQuote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string CAgentEvent::ToJson() const {
  return "{\"code\":" + std::to_string(m_code) + ",\"severity\":" + std::to_string(static_cast<int>(m_severity)) +
         ",\"time\":" + std::to_string(m_time) + ",\"jtime\":" + std::to_string(m_jtime) +
         ",\"data\":" + JsonQuote(m_strData.utf8_string()) + "}";
}

bool CDom::AgentEventWrite(const CAgentEvent& event) {
  wxString diag = GetPluginWorkdirWx("diag");
  if (diag.empty()) return false;
  // The file is opened for each event and appended to. The result is false when there is no work
  // folder, when the open fails, or when the line was written only in part.
  int fd = open((diag.utf8_string() + "/events.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string line = event.ToJson() + "\n";
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  return ok;
}

}  // namespace HyaCore
