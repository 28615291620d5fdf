// Test support: a private folder (owner-only) removed with all it holds when the object goes.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace hya::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view name)
      : path(std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;

  // Writes a file in the folder; returns its path.
  std::string Write(const std::string& name, std::string_view text) const {
    auto p = path / name;
    std::ofstream(p) << text;
    return p.string();
  }
  // A file's content; empty when it cannot be read.
  std::string Read(const std::string& name) const {
    std::ifstream in(path / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  const std::filesystem::path path;
};

}  // namespace hya::testing
