// The folders where the sockets that stand in for named pipes live, and the
// check that makes one safe to listen in. This part needs nothing but the C
// and C++ libraries, so that the message pipes (linked into lherald) use it.
#pragma once

#include <string>

namespace hya::platform {

// Which folder:
//   Own      the program's own pipes (the hub's): $HYA_PIPE_DIR when set; else
//            /run/hya for root; else the user's folder (below).
//   Service  the service's message pipes, opened by every user's programs:
//            $HYA_PIPE_DIR when set, else /run/hya.
//   User     a per-user folder: $XDG_RUNTIME_DIR/hya, or /tmp/hya-<uid>
//            ($HYA_PIPE_DIR does not move it).
enum class PipeFolder { Own, Service, User };

// The folder's path; nothing is made or checked.
std::string PipeFolderPath(PipeFolder folder);

// Makes path a folder that is this user's and that only they may write to:
// created (mode 0700) when missing. 0, or the errno value of the failure:
// EPERM when it belongs to another user or others may write to it, ENOTDIR
// when it is no folder.
int MakePrivateFolder(const std::string& path);

}  // namespace hya::platform
