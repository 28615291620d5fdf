// Test support for the dialer: a time source that tests move by hand, a
// recorder of console lines and progress reports, certificates made with the
// openssl tool, and TCP peers on loopback that tests script.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async/socket_stream.hpp"
#include "async/task_group.hpp"
#include "encoding/config/certificate.hpp"
#include "net/dial/dial.hpp"
#include "testing/child.hpp"
#include "testing/temp_dir.hpp"

namespace hya::testing {

using namespace std::chrono_literals;

// Time that stands still until Advance moves it; its timers fire then.
class ManualTime final : public dial::TimeSource {
 public:
  Clock::time_point Now() override {
    std::lock_guard lock(s_->mu);
    return s_->now;
  }
  std::pair<Context, CancelFunc> After(const Context& parent, std::chrono::nanoseconds d) override {
    auto [ctx, cancel] = WithCancel(parent);
    if (d <= std::chrono::nanoseconds::zero()) {
      cancel();
      return {ctx, [] {}};
    }
    std::uint64_t id;
    {
      std::lock_guard lock(s_->mu);
      id = ++s_->next;
      s_->timers.push_back({id, s_->now + d, d, cancel});
    }
    s_->cv.notify_all();
    return {ctx, [s = s_, id, cancel] {
              s->remove(id);
              cancel();
            }};
  }

  // Moves the time on by d and fires every timer that is due.
  void Advance(std::chrono::nanoseconds d) {
    std::vector<CancelFunc> due;
    {
      std::lock_guard lock(s_->mu);
      s_->now += std::chrono::duration_cast<Clock::duration>(d);
      auto it = std::stable_partition(s_->timers.begin(), s_->timers.end(),
                                      [&](const Timer& t) { return t.at > s_->now; });
      for (auto j = it; j != s_->timers.end(); ++j) due.push_back(j->fire);
      s_->timers.erase(it, s_->timers.end());
    }
    for (auto& f : due) f();
  }

  // Waits until a timer of duration d is pending (within bound).
  bool WaitTimer(std::chrono::nanoseconds d, Clock::duration bound = 5s) {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, bound, [&] {
      return std::any_of(s_->timers.begin(), s_->timers.end(), [&](const Timer& t) { return t.d == d; });
    });
  }

  // The durations of the pending timers, once there are n of them (within bound); empty on time-out.
  std::vector<std::chrono::nanoseconds> WaitPending(std::size_t n, Clock::duration bound = 5s) {
    std::unique_lock lock(s_->mu);
    if (!s_->cv.wait_for(lock, bound, [&] { return s_->timers.size() == n; })) return {};
    std::vector<std::chrono::nanoseconds> out;
    for (const auto& t : s_->timers) out.push_back(t.d);
    return out;
  }

 private:
  struct Timer {
    std::uint64_t id;
    Clock::time_point at;
    std::chrono::nanoseconds d;
    CancelFunc fire;
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    Clock::time_point now{};
    std::uint64_t next = 0;
    std::vector<Timer> timers;
    void remove(std::uint64_t id) {
      {
        std::lock_guard lock(mu);
        std::erase_if(timers, [&](const Timer& t) { return t.id == id; });
      }
      cv.notify_all();
    }
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// What a dialer said: its console lines and its progress reports.
class Recorder {
 public:
  struct Report {
    std::uint32_t retry;
    std::string id, state, error;
  };

  std::function<void(std::string_view)> Console() {
    return [this](std::string_view line) {
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
      }
      cv_.notify_all();
    };
  }
  dial::ProgressFunc Progress() {
    return [this](std::uint32_t retry, const std::string& id, const std::string& state, Error err) {
      {
        std::lock_guard lock(mu_);
        reports_.push_back({retry, id, state, err ? err.Text() : std::string()});
      }
      cv_.notify_all();
    };
  }

  // Waits until a line equal to text (or, with prefix, beginning with it) was written.
  bool WaitLine(const std::string& text, bool prefix = false, Clock::duration bound = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return findLine(text, prefix) >= 0; });
  }
  // Waits for the n-th report (from 1) in state; returns it, or a report with state "<none>".
  Report WaitReport(const std::string& state, int n = 1, Clock::duration bound = 10s) {
    std::unique_lock lock(mu_);
    Report out{0, "", "<none>", ""};
    cv_.wait_for(lock, bound, [&] {
      int seen = 0;
      for (const auto& r : reports_)
        if (r.state == state && ++seen == n) {
          out = r;
          return true;
        }
      return false;
    });
    return out;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<Report> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  int CountLines(const std::string& text, bool prefix = false) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return prefix ? l.starts_with(text) : l == text;
    }));
  }

 private:
  int findLine(const std::string& text, bool prefix) {
    for (std::size_t i = 0; i < lines_.size(); ++i)
      if (prefix ? lines_[i].starts_with(text) : lines_[i] == text) return static_cast<int>(i);
    return -1;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<Report> reports_;
};

// A CA, a server certificate for localhost and 127.0.0.1, and a client
// certificate, made with the openssl tool in a private folder.
class Pki {
 public:
  Pki() : dir_("dial-pki") {
    dir_.Write("server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    dir_.Write("client.ext", "extendedKeyUsage=clientAuth\n");
    ok_ = run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
               "-out", "ca.crt", "-days", "2", "-subj", "/CN=Dial Test CA"});
    for (const char* who : {"server", "client"}) {
      std::string w = who;
      ok_ = ok_ &&
            run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", w + ".key", "-out",
                 w + ".csr", "-subj", "/CN=" + (w == "server" ? std::string("localhost") : std::string("dial client"))}) &&
            run({"x509", "-req", "-in", w + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                 w + ".crt", "-days", "2", "-extfile", w + ".ext"});
    }
  }
  bool Ok() const { return ok_; }
  std::string Path(const std::string& name) const { return (dir_.path / name).string(); }
  std::string Pem(const std::string& name) const { return dir_.Read(name); }
  config::TlsCertificate Pair(const std::string& who) const {
    auto p = config::ParseKeyPair(Pem(who + ".crt"), Pem(who + ".key"));
    return p ? *p : config::TlsCertificate{};
  }
  std::shared_ptr<config::CertificatePool> Roots() const {
    auto pool = std::make_shared<config::CertificatePool>();
    pool->AddPem(Pem("ca.crt"));
    return pool;
  }

 private:
  bool run(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    // The tool runs in the folder through its paths.
    for (auto& a : args)
      if (a.ends_with(".key") || a.ends_with(".crt") || a.ends_with(".csr") || a.ends_with(".ext")) a = Path(a);
    Child c(args);
    return c.Wait(std::chrono::milliseconds(20000)) == 0;
  }
  TempDir dir_;
  bool ok_ = false;
};

// A TCP listener on 127.0.0.1 whose connections a test script serves, each as
// a task of the peer's group; the destructor ends them.
class Peer {
 public:
  using Script = std::function<Task<>(StreamPtr)>;
  explicit Peer(Script script) : script_(std::move(script)) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      throw std::runtime_error("listen");
    port_ = ntohs(sa.sin_port);
    listener_ = AdoptListener(fd, {"tcp", Addr()}, {"tcp", "client"});
    group_->Spawn("test peer accept", accept(listener_, script_, group_));
  }
  ~Peer() {
    (void)listener_->Close();
    group_->Cancel();
    (void)group_->WaitSync(5s);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

 private:
  static Task<> accept(ListenerPtr l, Script script, std::shared_ptr<TaskGroup> group) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      group->Spawn("test peer connection", serve(*c, script, group->Ctx()));
    }
  }
  static Task<> serve(StreamPtr conn, Script script, Context ctx) {
    auto closer = ctx.OnDone([conn](Error) { (void)conn->Close(); });
    co_await script(conn);
    (void)conn->Close();
  }
  Script script_;
  int port_ = 0;
  ListenerPtr listener_;
  std::shared_ptr<TaskGroup> group_ = std::make_shared<TaskGroup>();
};

// Whether something accepts TCP connections on 127.0.0.1:port.
inline bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// A peer program listening on port: started, waited for (bounded), and killed with the object.
struct Daemon {
  Daemon(std::vector<std::string> argv, int port) : port(port) {
    child = std::make_unique<Child>(std::move(argv));
    for (auto until = Clock::now() + 10s; Clock::now() < until && !Accepts(port);) std::this_thread::sleep_for(20ms);
    up = Accepts(port);
  }
  ~Daemon() {
    child->Signal(SIGTERM);
    if (!child->Wait(std::chrono::milliseconds(5000))) child->Signal(SIGKILL);
  }
  std::string Output() { return child->ReadAll(Child::kStderr, std::chrono::milliseconds(100)); }
  int port;
  bool up = false;
  std::unique_ptr<Child> child;
};

inline bool Installed(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// A port on 127.0.0.1 where nothing listens.
inline int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

}  // namespace hya::testing
