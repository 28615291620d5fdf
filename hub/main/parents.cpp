#include "main/parents.hpp"

#include <unistd.h>

#include "hmd/hmd.hpp"
#include "platform/process.hpp"

namespace hya::main {

namespace {

// Opens pid for waiting when it is still the process that lookup names.
int openIfStill(int pid, auto lookup) {
  auto fd = platform::OpenProcessForWait(pid);
  if (!fd) return -1;
  if (lookup() == pid) return *fd;
  ::close(*fd);  // the id was taken over by another process before it was opened
  return -1;
}

}  // namespace

Parents TakeParents() {
  Parents p;
  const pid_t parent = ::getppid();
  if (parent == 0) return p;  // started from outside this process namespace: nothing to watch
  // The reaper is nobody's starting parent: the one that started the program is gone.
  if (parent == 1) {
    p.parentGone = true;
    return p;
  }
  p.parentFd = openIfStill(parent, [] { return ::getppid(); });
  if (p.parentFd < 0) {
    p.parentGone = ::getppid() != parent;
    return p;
  }
  const int grandparent = hmd::Getppid(parent);
  if (grandparent > 0) p.grandparentFd = openIfStill(grandparent, [parent] { return hmd::Getppid(parent); });
  return p;
}

}  // namespace hya::main
