// A run that must start nothing (a request for help): the program runs in an
// empty folder that is its working directory, HOME, TMPDIR, runtime, pipe,
// registry and etc folder, with a systemctl first on PATH that leaves a mark
// there, and as a child of a subreaper, so that a process it leaves running
// comes back to the test. What it left is reported, then removed.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace hya::platform::testing {

struct QuietRun {
  int status = -1;  // exit status, -1 when a signal ended it or it timed out
  std::string out, err;
  std::vector<std::string> left;  // what the folder holds afterwards, relative paths
  int processes_left = 0;         // processes still running (or unreaped) after it ended
};

class QuietFolder {
 public:
  QuietFolder();
  ~QuietFolder();
  QuietFolder(const QuietFolder&) = delete;
  QuietFolder& operator=(const QuietFolder&) = delete;

  const std::filesystem::path& path() const { return dir_; }

  // Runs argv (argv[0] a path) for at most 10 s, with env over our
  // environment and the folder's settings; the folder is emptied afterwards.
  QuietRun Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) const;

 private:
  std::filesystem::path root_, dir_, tools_;
};

}  // namespace hya::platform::testing
