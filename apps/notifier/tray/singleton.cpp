/*
 * Keeps one tray instance per user and session with a named Unix datagram socket in a private
 * per-user folder. CheckSingletonNotifier names the socket from the effective user's name and
 * SessionName and holds a StartLock around the stale check and bind. If the name is taken, it
 * sends one byte there. A delivered or queued byte means another instance is alive, and false is
 * returned. The instance that binds keeps the socket, and its thread asks CurrentMainDialog to
 * show the running balloon for each byte received. Failures during setup return true, so the
 * program still runs without the guarantee.
 */
#include "apps/notifier/tray/singleton.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "apps/notifier/common/debug_trace.hpp"
#include "platform/pipe_folder.hpp"

namespace hya::notifier {

namespace {

std::optional<std::string> UserName(int& error) {
  std::vector<char> buffer(128);
  passwd pw{}, *found = nullptr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ERANGE means the buffer is too small. The second attempt uses 128 * 64 = 8192 bytes, and
    // ERANGE is reported if that fails too.
    int rc = getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 64);
      continue;
    }
    if (rc != 0 || !found) {
      // A result of 0 with no entry found is reported as ENOENT.
      error = rc ? rc : ENOENT;
      return std::nullopt;
    }
    return std::string(found->pw_name);
  }
  error = ERANGE;
  return std::nullopt;
}

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The caller must have checked that path and its null fit in sun_path.
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return sa;
}

// The lock that makes "find the socket stale, remove it, bind" one step
// among instances starting together. The lock file goes when the lock is
// released; an instance that locked a file already removed (its path is
// another file now, or none) opens the path again.
class StartLock {
 public:
  // It retries for up to 5 s. If open fails, fd_ stays -1 and the caller goes on without the lock.
  explicit StartLock(const std::string& path) : path_(path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() <= deadline) {
      fd_ = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
      if (fd_ < 0) return;
      while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() > deadline) {
          Release(false);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      struct stat held, named;
      // The path must still name the locked file. If an earlier holder removed it meanwhile, the
      // lock guards nothing, so the path is opened again.
      if (fstat(fd_, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
          held.st_ino == named.st_ino)
        return;
      // Nothing is removed here, because the path may now be another instance's lock file.
      Release(false);
    }
  }
  ~StartLock() { Release(true); }

 private:
  void Release(bool remove) {
    if (fd_ < 0) return;
    if (remove) unlink(path_.c_str());
    close(fd_);
    fd_ = -1;
  }

  std::string path_;
  int fd_ = -1;
};

}  // namespace

void CurrentMainDialog::Publish(RunningBalloonTarget* dialog) {
  std::lock_guard lock(lock_);
  dialog_ = dialog;
}

bool CurrentMainDialog::ShowRunningBalloon() {
  std::lock_guard lock(lock_);
  if (!dialog_) return false;
  dialog_->ShowRunningAgentBalloon(true);
  return true;
}

std::string SessionName() {
  std::string name;
  // The first nonempty variable is used, with "/" turned into "_" because the name becomes part of
  // a file name. For example, DISPLAY ":0" gives ":0".
  for (const char* var : {"XDG_SESSION_ID", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(var);
    if (value && *value) {
      name = value;
      break;
    }
  }
  if (name.empty()) name = "console";
  for (char& c : name)
    if (c == '/') c = '_';
  return name;
}

std::optional<std::string> SingletonDir() {
  std::string dir = platform::PipeFolderPath(platform::PipeFolder::User);
  if (platform::MakePrivateFolder(dir) != 0) return std::nullopt;
  return dir;
}

bool Singleton::CheckSingletonNotifier() {
  int error = 0;
  auto user = UserName(error);
  if (!user) {
    TRACE(kTraceError, kTraceTray, "Failed to GetUserName for CreateEvent (Singleton will not guarantee). [%d]", error);
    return true;
  }
  auto dir = SingletonDir();
  std::string path = dir ? *dir + "/" + std::string(kSingletonPrefix) + *user + "@" + SessionName() : std::string();
  // The size check counts the terminating null that AddressOf copies.
  if (!dir || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    TRACE(kTraceError, kTraceTray, "Failed to CreateEvent (Singleton will not guarantee). [%d]",
          dir ? ENAMETOOLONG : EACCES);
    return true;
  }
  StartLock start(path + ".lock");
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    TRACE(kTraceError, kTraceTray, "Failed to CreateEvent (Singleton will not guarantee). [%d]", errno);
    return true;
  }
  sockaddr_un sa = AddressOf(path);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
    if (errno != EADDRINUSE || attempt == 1) {
      TRACE(kTraceError, kTraceTray, "Failed to CreateEvent (Singleton will not guarantee). [%d]", errno);
      close(fd);
      return true;
    }
    // Someone's socket is there: signal it; when nobody reads it any more it
    // is the trace of an instance that died, and goes.
    char signal = 1;
    // EAGAIN means a live receiver's queue is full. Any other failure, such as no socket reading
    // at that name, marks the name as stale, so it is removed and bind is retried once.
    if (sendto(fd, &signal, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 1 ||
        errno == EAGAIN) {
      close(fd);
      return false;
    }
    unlink(path.c_str());
  }
  // fd_ and path_ are set only after a bind, so the destructor does nothing when setup failed
  // early.
  fd_ = fd;
  path_ = path;
  try {
    thread_ = std::thread([this] { SingletonThreadFunc(); });
  } catch (const std::system_error&) {
    TRACE(kTraceError, kTraceTray, "Failed to create SingleonThread. The Notifier may be able to run other instances.");
  }
  return true;
}

void Singleton::SingletonThreadFunc() {
  for (;;) {
    char signal;
    // Each received byte is one request to show the balloon.
    ssize_t n = recv(fd_, &signal, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // shutdown() at exit ends the wait as a failed one.
      TRACE(kTraceInfo, kTraceTray, "Going to end the singleton thread. [%d]", n < 0 ? errno : 0);
      return;
    }
    // With no dialog published, the thread ends and later bytes stay unread in the queue.
    if (!current_.ShowRunningBalloon()) {
      TRACE(kTraceInfo, kTraceTray, "Going to end the singleton thread as the MainDialog is already gone.");
      return;
    }
  }
}

Singleton::~Singleton() {
  if (fd_ < 0) return;
  (void)shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  // The name is removed before close while this instance still owns it.
  unlink(path_.c_str());
  close(fd_);
}

}  // namespace hya::notifier
