#include "platform/pipe_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/system_error.hpp"

namespace hya::platform {

Result<std::string> PipeDir() {
  const char* env = std::getenv("HYA_PIPE_DIR");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string path;
  if (env && *env) path = env;
  else if (geteuid() == 0) path = "/run/hya";
  else if (runtime && *runtime) path = std::string(runtime) + "/hya";
  else path = "/tmp/hya-" + std::to_string(geteuid());
  auto fail = [](int e) { return std::unexpected(SystemError("pipe folder", e)); };
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(errno);
  if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
  if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) return fail(EPERM);
  return path;
}

}  // namespace hya::platform
