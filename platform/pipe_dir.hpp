// Where the sockets that stand in for named pipes live.
#pragma once

#include <string>

#include "async/error.hpp"

namespace hya::platform {

// The pipe folder, PipeFolderPath(PipeFolder::Own) (pipe_folder.hpp): $HYA_PIPE_DIR
// when set; else /run/hya for root; else $XDG_RUNTIME_DIR/hya, or
// /tmp/hya-<uid>. It is created (mode 0700) when missing. Fails with access denied (5) when the folder belongs to another
// user or others may write to it, path not found (3) when it is no folder.
Result<std::string> PipeDir();

}  // namespace hya::platform
