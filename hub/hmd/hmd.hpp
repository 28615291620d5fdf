// Parent process lookup.
#pragma once

namespace hya::hmd {

// The parent of process pid, or -1 when the process cannot be found.
int Getppid(int pid);

}  // namespace hya::hmd
