// Signals as a descriptor: the one way the programs take signals. A signal a
// program takes is blocked in every thread, so that it waits in the process's
// pending set until the program's own loop reads it from a signalfd.
//
// - HoldSignals blocks them; main calls it before any thread starts, so that
//   every thread inherits the mask (a thread that does not block a signal
//   would meet its default action).
// - A SignalFd reads the held signals that arrived; its descriptor is watched
//   by the program's loop (poll, an Asio stream descriptor, a wx loop source).
// - ReleaseSignals undoes a HoldSignals: a signal nobody holds any longer is
//   unblocked in the calling thread, where its default action applies again
//   (one that waited is delivered at once).
// - A program that is started inherits the mask: the spawn helpers (Spawn,
//   RunCommand, the session spawn) start it with none blocked, and a child
//   made by fork() has none held (an atfork handler). glibc's system() and
//   popen() pass the mask on: the agent host's Lua has its own os.execute and
//   io.popen (core/lua_shell.hpp).
#pragma once

#include <initializer_list>
#include <optional>
#include <vector>

#include "platform/windows_code.hpp"

namespace hya::platform {

struct SignalInfo {
  int signo = 0;
  bool queued = false;  // sent with sigqueue: value holds the value it carried
  int value = 0;
};

// Each signal counts its holders; the mask changes in the calling thread.
void HoldSignals(const std::vector<int>& signals);
void ReleaseSignals(const std::vector<int>& signals);

// SIGRTMIN..SIGRTMAX, in order.
std::vector<int> RealTimeSignals();

class SignalFd {
 public:
  // A descriptor for the signals (held by the caller), readable while one waits.
  static WinResult<SignalFd> Open(const std::vector<int>& signals);
  SignalFd() = default;
  ~SignalFd();
  SignalFd(SignalFd&& other) noexcept;
  SignalFd& operator=(SignalFd&& other) noexcept;

  int fd() const { return fd_; }
  // The next signal that waits, without waiting; nothing when none does.
  std::optional<SignalInfo> Take() const;

 private:
  explicit SignalFd(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Ends the process as the signal's default action does (a signal that has
// another default action is raised all the same).
[[noreturn]] void EndAsSignal(int signo);

}  // namespace hya::platform
