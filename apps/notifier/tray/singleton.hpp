// One tray program per user and desktop session. The named event of the
// original is a datagram socket "{DBCE49EC-7FF7-413c-8282-3FD7A96F51D0}<user>@<session>"
// in $XDG_RUNTIME_DIR/hya (else /tmp/hya-<uid>, kept 0700): the first
// instance binds it and a thread of its own waits on it; a later instance
// finds it bound, sends one datagram (the signal) and ends. A socket left by
// an instance that died is replaced. The session is $XDG_SESSION_ID, else the
// display's name, else "console".
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace hya::notifier {

inline constexpr std::string_view kSingletonPrefix = "{DBCE49EC-7FF7-413c-8282-3FD7A96F51D0}";

// What the singleton thread calls on the current main dialog.
class RunningBalloonTarget {
 public:
  virtual ~RunningBalloonTarget() = default;
  virtual void ShowRunningAgentBalloon(bool forced) = 0;
};

// The current main dialog, guarded by the singleton lock.
class CurrentMainDialog {
 public:
  void Publish(RunningBalloonTarget* dialog);
  void Clear() { Publish(nullptr); }
  // Calls ShowRunningAgentBalloon(true) under the lock; false when there is no dialog.
  bool ShowRunningBalloon();

 private:
  std::mutex lock_;
  RunningBalloonTarget* dialog_ = nullptr;
};

// The session part of the socket's name.
std::string SessionName();
// The folder of the socket (made when missing); nothing when it cannot be ours.
std::optional<std::string> SingletonDir();

class Singleton {
 public:
  explicit Singleton(CurrentMainDialog& current) : current_(current) {}
  ~Singleton();  // ends the thread and removes the socket this instance bound
  Singleton(const Singleton&) = delete;
  Singleton& operator=(const Singleton&) = delete;

  // CheckSingletonNotifier: true when this instance may run (also when the
  // guarantee cannot be had, which is traced); false after signalling the
  // instance that runs.
  bool CheckSingletonNotifier();

 private:
  void SingletonThreadFunc();

  CurrentMainDialog& current_;
  int fd_ = -1;
  std::string path_;
  std::thread thread_;
};

}  // namespace hya::notifier
