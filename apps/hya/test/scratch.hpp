// A test's scratch folder, removed with all it holds when the object goes.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace hya::hosttest {

namespace fs = std::filesystem;

class Scratch {
 public:
  // A new folder <temp>/<prefix>-<pid>-<n>.
  explicit Scratch(const std::string& prefix) {
    static std::atomic<int> counter{0};
    path = fs::temp_directory_path() / (prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(path);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // Writes a file below the folder, or at an absolute path (its folders made); its path.
  fs::path Write(const fs::path& name, const std::string& text) const {
    fs::path p = path / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  fs::path path;
};

}  // namespace hya::hosttest
