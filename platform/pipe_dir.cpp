/*
 * Resolves the Own pipe folder and makes sure that it is this user's private folder, turning
 * MakePrivateFolder's errno into an error.
 */
#include "platform/pipe_dir.hpp"

#include "platform/pipe_folder.hpp"
#include "platform/system_error.hpp"

namespace hya::platform {

Result<std::string> PipeDir() {
  std::string path = PipeFolderPath(PipeFolder::Own);
  if (int e = MakePrivateFolder(path)) return std::unexpected(SystemError("pipe folder", e));
  return path;
}

}  // namespace hya::platform
