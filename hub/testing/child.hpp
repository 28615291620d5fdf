// Test support: a child process with its three standard streams on pipes, read
// with bounded waits, killed and reaped when the object goes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hya::testing {

using std::chrono::milliseconds;

// The folder of the built programs (the test's HYA_BIN_DIR).
std::string BinDir();

class Child {
 public:
  enum Out { kStdout = 1, kStderr = 2 };

  // Starts argv[0] (a path) with argv; env entries "K=V" are added to the environment.
  explicit Child(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~Child();
  Child(const Child&) = delete;

  int Pid() const { return pid_; }
  bool Write(std::string_view data);
  void CloseStdin();
  // The next line (without its end) within timeout; nullopt on time-out or end of stream.
  std::optional<std::string> ReadLine(Out which, milliseconds timeout);
  // Everything up to the end of the stream; stops at timeout.
  std::string ReadAll(Out which, milliseconds timeout);
  // The exit status, 128 + signal number when killed; nullopt on time-out.
  std::optional<int> Wait(milliseconds timeout);
  void Signal(int signo);

 private:
  bool Fill(int index, milliseconds timeout);
  int pid_ = -1;
  int in_ = -1;
  int fds_[3] = {-1, -1, -1};  // [1] stdout, [2] stderr
  std::string bufs_[3];
  std::optional<int> status_;
};

}  // namespace hya::testing
