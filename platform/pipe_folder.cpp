/*
 * Picks each kind's pipe folder from HYA_PIPE_DIR, XDG_RUNTIME_DIR and the effective uid, and
 * checks a folder's type, owner and write bits before pipes go in it.
 */
#include "platform/pipe_folder.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace hya::platform {

std::string PipeFolderPath(PipeFolder folder) {
  const char* env = std::getenv("HYA_PIPE_DIR");
  // An empty variable counts as unset.
  if (folder != PipeFolder::User && env && *env) return env;
  if (folder == PipeFolder::Service || (folder == PipeFolder::Own && geteuid() == 0)) return "/run/hya";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return std::string(runtime) + "/hya";
  return "/tmp/hya-" + std::to_string(geteuid());
}

int MakePrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  struct stat st;
  // lstat does not follow links, so a symlink gives ENOTDIR even when it points at a folder.
  if (::lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // Group or other write bits, as in mode 0770, give EPERM; an existing folder's mode is only
  // checked, never changed.
  if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) return EPERM;
  return 0;
}

}  // namespace hya::platform
