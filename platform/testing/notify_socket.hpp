// A datagram socket in the place of systemd's notify socket, for tests of services.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace hya::platform::testing {

class NotifySocket {
 public:
  explicit NotifySocket(std::string path);  // binds it
  ~NotifySocket();                          // closes and removes it
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  // The next datagram, waiting at most timeout.
  std::optional<std::string> Next(std::chrono::milliseconds timeout);

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace hya::platform::testing
