/*
 * Finds a process's parent by scanning a process snapshot for its pid.
 */
#include "hmd/hmd.hpp"

#include "platform/process.hpp"

namespace hya::hmd {

int Getppid(int pid) {
  auto snapshot = platform::ProcessSnapshot();
  if (!snapshot) return -1;
  for (const auto& e : *snapshot) {
    if (e.pid == pid) return e.ppid;
  }
  return -1;
}

}  // namespace hya::hmd
