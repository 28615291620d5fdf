// Where the sockets that stand in for named pipes live.
#pragma once

#include <string>

namespace hya::platform {

// The pipe folder: $HYA_PIPE_DIR when set; else /run/hya for root; else
// $XDG_RUNTIME_DIR/hya, or /tmp/hya-<uid>. It is created (mode 0700) when
// missing. Returns 0 and sets dir, or an errno value: EPERM when the folder
// belongs to another user or others may write to it.
int PipeDir(std::string& dir);

}  // namespace hya::platform
