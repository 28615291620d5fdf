// The parent and grandparent processes as they were when the program started.
// They are taken before anything else can block: a parent that ends during
// the start-up must not leave the program watching whoever inherits it.
#pragma once

namespace hya::main {

struct Parents {
  // The parent had already ended: the program was handed to the reaper
  // (pid 1) before it ran, or the parent went while it was being opened.
  bool parentGone = false;
  // Descriptors that become readable when each process ends; -1 when that
  // process cannot be watched. The holder closes them.
  int parentFd = -1;
  int grandparentFd = -1;
};

Parents TakeParents();

}  // namespace hya::main
