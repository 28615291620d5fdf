// What the host's tests need to drive the built programs: an installed copy
// under .../Quillon/Agent/bin, child processes with bounded waits (the
// platform's test child process), a notify socket playing systemd, and an X
// server of the test's own.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "apps/hya/test/scratch.hpp"
#include "platform/testing/child_process.hpp"

namespace hya::hosttest {

namespace fs = std::filesystem;

// A temporary installation: <root>/Quillon/Agent/bin/{hya,hya_console,lib/libhya_core.so},
// with a registry folder, an etc folder and a work folder beside it.
class Install {
 public:
  Install();
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;

  fs::path root, bin, reg, etc, work;

  void Write(const fs::path& path, const std::string& text) const;
  std::string Read(const fs::path& path) const;
  // The environment of a run: ours, with HYA_REGISTRY_DIR and HYA_ETC_DIR, a
  // scripted systemctl first on PATH, and without the service variables.
  std::map<std::string, std::string> Env() const;

 private:
  Scratch scratch_{"hya_host_test"};  // root, removed with the object
};

struct Outcome {
  int code = -1;   // exit status, -1 when a signal ended it
  int signal = 0;  // the signal that ended it
  bool timed_out = false;
  std::string out, err;
};

// A running program with its standard streams on pipes; killed and reaped
// when it goes while still running.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) : process_(argv, env) {}

  pid_t pid() const { return process_.pid(); }
  // Waits at most timeout for the end (killing it then) and reads all it wrote.
  Outcome Finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  platform::testing::ChildProcess process_;
};

Outcome RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A datagram socket where the service's status reports arrive.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path);
  ~NotifySocket();
  const fs::path& path() const { return path_; }
  // The next report, waiting at most timeout.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads reports until one contains part (kept in seen); false after timeout.
  bool WaitFor(const std::string& part, std::vector<std::string>& seen,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  fs::path path_;
  int fd_ = -1;
};

// An X server on a free display, started with -displayfd.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  // ":N", or "" when it did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Waits at most timeout for the file to contain part.
bool WaitForText(const fs::path& file, const std::string& part,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace hya::hosttest
