// A scripted `systemctl` for tests of programs that drive services: put dir()
// first on PATH. Units answer `show` from a queue of states, `start` may change
// the queue, answers may fail or hang, and every call is logged.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace hya::platform::testing {

class FakeSystemctl {
 public:
  // Writes the script into dir (created; removed by the destructor).
  explicit FakeSystemctl(std::filesystem::path dir);
  ~FakeSystemctl();
  FakeSystemctl(const FakeSystemctl&) = delete;
  FakeSystemctl& operator=(const FakeSystemctl&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // What `show ... UNIT` answers, one state per call; the last one stays.
  // A state is an ActiveState text ("inactive", "active", ...), "not-found",
  // "fail" (exits 1) or "hang" (runs until killed). Unknown units are not-found.
  void SetStates(const std::string& unit, const std::vector<std::string>& states);
  // What `start ... UNIT` does: the unit's states become these.
  void OnStart(const std::string& unit, const std::vector<std::string>& states);
  // The answers of `show -p Version`: "ok", "fail" or "hang" (ok by default).
  void SetProbe(const std::vector<std::string>& answers);

  // Every call's arguments, one line a call, in order.
  std::vector<std::string> Calls() const;
  // The processes that "hang" answers started: the script, then its child, for each.
  std::vector<pid_t> HungPids() const;

 private:
  void WriteLines(const std::string& file, const std::vector<std::string>& lines) const;
  std::filesystem::path dir_;
};

// True while the process runs (a zombie does not).
bool ProcessRuns(pid_t pid);
// True when no process has that id any more, not even a zombie.
bool ProcessReaped(pid_t pid);

}  // namespace hya::platform::testing
