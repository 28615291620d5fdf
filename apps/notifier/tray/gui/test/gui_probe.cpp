/*
 * Serves newline-delimited JSON requests on a Unix stream socket from inside the wxWidgets event
 * loop, so the handler runs on the UI thread. Open binds and listens on a nonblocking socket and
 * builds the server, whose Listener watches the listening descriptor and calls Accept when a
 * client is waiting. Each accepted client becomes a Connection with its own event loop source. A
 * Connection buffers input, passes each complete line to the server's handler and writes back one
 * JSON line. The server owns every connection in connections_, and a connection leaves through
 * Drop, which destroys it, so nothing may touch its members after that call.
 */
#include "apps/notifier/tray/gui/test/gui_probe.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>

#include "apps/notifier/common/debug_trace.hpp"

namespace hya::notifier {

class ProbeServer::Listener final : public wxEventLoopSourceHandler {
 public:
  explicit Listener(ProbeServer& server) : server_(server) {
    // The returned source keeps the descriptor watched only while it lives, so resetting listener_
    // in the destructor stops callbacks before fd_ is closed.
    source_.reset(wxEventLoopBase::AddSourceForFD(server.fd_, this, wxEVENT_SOURCE_INPUT));
  }
  void OnReadWaiting() override { server_.Accept(); }
  void OnWriteWaiting() override {}
  void OnExceptionWaiting() override {}

 private:
  ProbeServer& server_;
  std::unique_ptr<wxEventLoopSource> source_;
};

class ProbeServer::Connection final : public wxEventLoopSourceHandler {
 public:
  Connection(ProbeServer& server, int fd) : server_(server), fd_(fd) {
    source_.reset(wxEventLoopBase::AddSourceForFD(fd, this, wxEVENT_SOURCE_INPUT));
  }
  ~Connection() override {
    // The watch is removed before close, so the event loop never polls a descriptor number that
    // could already be reused.
    source_.reset();
    close(fd_);
  }

  void OnReadWaiting() override {
    char chunk[4096];
    // This runs only when input is waiting. A return of 0 means the peer closed, while EAGAIN and
    // EINTR leave the connection for the next wake.
    ssize_t got = read(fd_, chunk, sizeof chunk);
    if (got <= 0) {
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
      server_.Drop(this);  // deletes this
      return;
    }
    // Partial lines wait in pending_. For example, reads of {"cmd":"du and then mp"}\n{ answer one
    // request and keep { for later.
    pending_.append(chunk, std::size_t(got));
    std::size_t end;
    while ((end = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!Answer(line)) {
        server_.Drop(this);
        return;
      }
    }
  }
  void OnWriteWaiting() override {}
  void OnExceptionWaiting() override { server_.Drop(this); }

 private:
  // A line that does not parse to a JSON object gets {"error":"not a JSON object"} and the
  // connection stays open. Any other object goes to the server's handler.
  bool Answer(const std::string& line) {
    Json request = ParseJson(line);
    Json reply;
    if (!request || !cJSON_IsObject(request.get())) {
      reply.reset(cJSON_CreateObject());
      cJSON_AddStringToObject(reply.get(), "error", "not a JSON object");
    } else {
      reply = server_.handler_(request.get());
    }
    std::string text = PrintJson(reply.get()) + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. Partial sends continue
      // from done, and zero or any error except EINTR makes the caller drop the connection.
      ssize_t put = send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += std::size_t(put);
    }
    return true;
  }

  ProbeServer& server_;
  int fd_;
  std::string pending_;
  std::unique_ptr<wxEventLoopSource> source_;
};

std::unique_ptr<ProbeServer> ProbeServer::Open(const std::string& path, Handler handler) {
  sockaddr_un address{};
  // sun_path must also hold the terminating null, so a path exactly as long as sun_path is
  // rejected.
  if (path.size() >= sizeof address.sun_path) {
    TRACE(kTraceError, kTraceTray, "The probe path is too long: %s", path);
    return nullptr;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A file left at path would make bind fail with EADDRINUSE, so it is removed first.
  unlink(path.c_str());
  const mode_t old_mask = umask(0077);  // owner only from the start
  const int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // The umask is process-wide, so it is restored right after bind and affects only the socket
  // file.
  umask(old_mask);
  if (bound != 0 || listen(fd, 4) != 0) {
    TRACE(kTraceError, kTraceTray, "Failed to listen on the probe %s [%d]", path, errno);
    close(fd);
    return nullptr;
  }
  TRACE(kTraceInfo, kTraceTray, "Probe listening on %s", path);
  return std::unique_ptr<ProbeServer>(new ProbeServer(fd, path, std::move(handler)));
}

ProbeServer::ProbeServer(int fd, std::string path, Handler handler)
    : fd_(fd), path_(std::move(path)), handler_(std::move(handler)) {
  listener_ = std::make_unique<Listener>(*this);
}

// Connections go first, then the listener's watch, and only then is the listening descriptor
// closed and the name removed.
ProbeServer::~ProbeServer() {
  connections_.clear();
  listener_.reset();
  close(fd_);
  unlink(path_.c_str());
}

void ProbeServer::Accept() {
  // A failed accept, such as EAGAIN on the nonblocking listener when the client already left, is
  // ignored until the next wake.
  int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  connections_.push_back(std::make_unique<Connection>(*this, client));
}

void ProbeServer::Drop(Connection* connection) {
  // Erasing the matching pointer runs ~Connection, which stops its watch and closes its
  // descriptor.
  std::erase_if(connections_, [connection](const auto& c) { return c.get() == connection; });
}

}  // namespace hya::notifier
