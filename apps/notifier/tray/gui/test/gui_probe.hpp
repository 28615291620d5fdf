// The probe of the windowed tray program, for tests: with
// HYA_NOTIFIER_PROBE=<path>, a Unix stream socket at path (owner only) that
// takes one JSON request per line and answers each with one JSON line. It is
// served on the UI thread by the event loop, so its handler may read and
// drive the widgets.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/notifier/common/json.hpp"

namespace hya::notifier {

inline constexpr const char* kProbeVariable = "HYA_NOTIFIER_PROBE";

class ProbeServer {
 public:
  using Handler = std::function<Json(const cJSON* request)>;
  // Listens at path (replacing a file there); null after a trace on failure.
  static std::unique_ptr<ProbeServer> Open(const std::string& path, Handler handler);
  ~ProbeServer();
  ProbeServer(const ProbeServer&) = delete;
  ProbeServer& operator=(const ProbeServer&) = delete;

 private:
  class Listener;
  class Connection;
  ProbeServer(int fd, std::string path, Handler handler);
  void Accept();
  void Drop(Connection* connection);

  int fd_;
  std::string path_;
  Handler handler_;
  std::unique_ptr<Listener> listener_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace hya::notifier
