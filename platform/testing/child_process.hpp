// A program run by a test: standard input, output and error on pipes, output
// lines kept with the time they arrived, every wait bounded, and the process
// killed and reaped when the object goes.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace hya::platform::testing {

using Clock = std::chrono::steady_clock;

// Our environment as a map, to change before a run.
std::map<std::string, std::string> CurrentEnvironment();

// Sets what a program not built with our sanitizer needs to load a library of
// ours that was (lua5.2 loading lherald.so): the sanitizer's runtime first
// (LD_PRELOAD), and no leak report for the program's own allocations. Does
// nothing in a build without a sanitizer.
void AddSanitizerPreload(std::map<std::string, std::string>& env);

struct Line {
  Clock::time_point at;
  std::string text;
};

class ChildProcess {
 public:
  // argv[0] is looked up in PATH.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes to its standard input.
  void Write(std::string_view text);

  // Reads until a line of standard output (out) or error (!out) after the
  // first `from` lines contains part; waits at most timeout. The index of the
  // line, or -1.
  int WaitForLine(bool out, std::string_view part, std::chrono::milliseconds timeout, std::size_t from = 0);

  // Waits at most timeout for the end (killing it then) and reads the rest.
  // The exit status, or -1 when a signal (the kill included) ended it.
  int Finish(std::chrono::milliseconds timeout);
  bool timed_out() const { return timed_out_; }
  // After Finish: the signal that ended it (the kill included), 0 when it exited.
  int term_signal() const { return term_signal_; }

  const std::vector<Line>& out() const { return lines_[0]; }
  const std::vector<Line>& err() const { return lines_[1]; }
  std::string OutText() const;
  std::string ErrText() const;

 private:
  // Reads what comes within timeout; false once both outputs ended.
  bool Pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int in_ = -1, fds_[2] = {-1, -1};
  std::string partial_[2];
  std::vector<Line> lines_[2];
  bool reaped_ = false, timed_out_ = false;
  int status_ = -1;
  int term_signal_ = 0;
};

}  // namespace hya::platform::testing
