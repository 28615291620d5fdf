// Processes: pid files, the command line of another process, ending one, and
// running a program to its end.
#pragma once

#include <string>
#include <vector>

#include <wx/string.h>

namespace HyaCore {

// The process id in a pid file: decimal digits with white space around them
// allowed. 0 for anything else and when the file cannot be read.
unsigned long ReadPidFile(const wxString& path);

// A process held by a descriptor (a pidfd), so that what is asked of it
// reaches this process even when its id is reused after it ended.
class CProcessRef {
 public:
  CProcessRef() = default;
  explicit CProcessRef(unsigned long pid);  // invalid when there is no such process
  ~CProcessRef();
  CProcessRef(CProcessRef&& other) noexcept;
  CProcessRef& operator=(CProcessRef&& other) noexcept;

  bool IsValid() const { return m_fd >= 0; }
  unsigned long Pid() const { return m_pid; }
  // The executable (the target of /proc/PID/exe) and then arguments 1..n,
  // joined by blanks; empty when unreadable or when the process held ended
  // before it was read (the id may then be another process's).
  wxString CommandLine() const;
  // True once the process has ended, waiting at most timeout_ms.
  bool WaitForEnd(int timeout_ms) const;
  // Sends SIGKILL and waits at most timeout_ms for the end; true when it ended.
  bool Kill(int timeout_ms) const;

 private:
  int m_fd = -1;
  unsigned long m_pid = 0;
};

// CProcessRef(pid).CommandLine().
wxString GetCommandLineW(unsigned long pid);
// Kills the process and waits for its end, timeout_ms or (for -1) 5 s at
// most. True when it ended.
bool KillProcess(unsigned long pid, int timeout_ms);

// Splits an argument text as a Windows program's start-up code does: blanks
// and tabs separate outside double quotes, 2n backslashes before a quote
// give n and toggle quoting, 2n+1 give n and a literal quote, other
// backslashes are literal, and "" inside quotes is one literal quote.
std::vector<std::string> SplitWindowsArguments(const std::string& text);

// Runs program with the arguments (split as above, no shell), its output and
// its error output read into the strings and its exit status in exit_code
// (-1 when a signal ended it). It is killed after 30 s. True only when it
// ran and ended with status 0.
bool Execute(const wxString& program, const wxString& arguments, wxString& output, long& exit_code, wxString& errors);

}  // namespace HyaCore
