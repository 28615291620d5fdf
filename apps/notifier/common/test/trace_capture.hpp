// The system log of a test: a datagram socket at a temporary path named by
// HYA_SYSLOG_SOCKET, so that the traces a test causes in this process (or in a
// program it starts with that environment) can be read back.
#pragma once

#include <chrono>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace hya::notifier::testing {

class TraceCapture {
 public:
  TraceCapture() {
    char tmpl[] = "/tmp/ntrace-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    path_ = dir_ + "/log";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path_.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind");
    int size = 4 << 20;
    (void)setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    setenv("HYA_SYSLOG_SOCKET", path_.c_str(), 1);
  }
  ~TraceCapture() {
    unsetenv("HYA_SYSLOG_SOCKET");
    close(fd_);
    std::filesystem::remove_all(dir_);
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  const std::string& Path() const { return path_; }

  // The texts received so far (after "<31>program[pid]: "), waiting at most
  // quiet for each next one.
  std::vector<std::string> Take(std::chrono::milliseconds quiet = std::chrono::milliseconds(50)) {
    std::vector<std::string> got;
    static thread_local char buffer[1 << 20];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(quiet.count())) != 1) break;
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0) break;
      std::string text(buffer, static_cast<std::size_t>(n));
      auto colon = text.find("]: ");
      got.push_back(colon == std::string::npos ? text : text.substr(colon + 3));
    }
    return got;
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

}  // namespace hya::notifier::testing
