/*
 * Makes a program that systemd started act like a Windows service. CaptureServiceEnvironment keeps
 * the notify variables and takes the control signals early. RunDispatcher then runs the entry on a
 * new thread, while its own thread turns signals into control codes and hands them to the handler
 * the entry registered. SetStatus sends each report as a notify datagram. All of this shares
 * g_env, g_signals and g_dispatcher, and the dispatcher's fields are guarded by its mutex. A stop
 * or shutdown that comes before a handler and a first non-pending report is held, then released to
 * the dispatcher's thread through the eventfd when SetStatus records such a report.
 */
#include "platform/service.hpp"

#include <cerrno>
#include <errno.h>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/log_sink.hpp"
#include "platform/run_command.hpp"
#include "platform/signals.hpp"

namespace hya::platform::service {

namespace {

struct Environment {
  // Set to true by the first CaptureServiceEnvironment even when both variables were missing, so
  // RunDispatcher does not capture again from an environment that the first call already cleared.
  bool captured = false;
  std::string invocation_id;
  std::string notify_socket;
};

Environment g_env;

// The signals a service run takes (SIGTERM, SIGINT, the real-time ones) and
// the descriptor that reads them. Held by CaptureServiceEnvironment when the
// service manager started us, and by RunDispatcher if not yet; RunDispatcher
// reads them and gives them back when it returns.
struct ServiceSignals {
  bool installed = false;
  std::uint32_t error = kErrorSuccess;  // why the descriptor could not be made
  std::vector<int> signals;
  SignalFd fd;
};

ServiceSignals g_signals;

// Does nothing while installed. On failure the held signals are released again and the code is
// kept in g_signals.error for RunDispatcher to return; installed stays false, so a later call
// tries again.
void InstallSignalHandlers() {
  if (g_signals.installed) return;
  std::vector<int> signals = {SIGTERM, SIGINT};
  for (int s : RealTimeSignals()) signals.push_back(s);
  HoldSignals(signals);
  auto fd = SignalFd::Open(signals);
  if (!fd) {
    ReleaseSignals(signals);
    g_signals.error = fd.error();
    return;
  }
  g_signals.error = kErrorSuccess;
  g_signals.signals = std::move(signals);
  g_signals.fd = std::move(*fd);
  g_signals.installed = true;
}

// Drops the descriptor, then releases the signals it read, then resets g_signals to its defaults
// so that a later InstallSignalHandlers starts from nothing. Does nothing when not installed.
void RemoveSignalHandlers() {
  if (!g_signals.installed) return;
  g_signals.fd = SignalFd();
  ReleaseSignals(g_signals.signals);
  g_signals = ServiceSignals{};
}

// The dispatcher's shared state; one service per process, as on Windows.
struct Dispatcher {
  std::mutex mutex;
  bool active = false;
  ControlHandler handler;
  bool reported = false;
  Status last;
  std::vector<std::uint32_t> held;   // stop/shutdown waiting for the first report that accepts controls
  std::vector<std::uint32_t> ready;  // held controls to deliver now
  int wake = -1;                     // eventfd: a report released held controls, or the entry returned
  bool entry_done = false;
};

Dispatcher g_dispatcher;

// Adds one to the eventfd counter and ignores a failed write; fd -1, when no dispatcher is
// running, writes nothing. Several wakes before one read add up to a single read.
void Wake(int fd) {
  std::uint64_t one = 1;
  if (fd >= 0) (void)!write(fd, &one, sizeof one);
}

// Sends one datagram to the notify socket: a path, or "@name" in the abstract namespace.
std::uint32_t Notify(const std::string& socket_path, const std::string& text) {
  // No socket means nothing to report, and that is not an error.
  if (socket_path.empty()) return kErrorSuccess;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a terminating NUL inside sun_path.
  if (socket_path.size() >= sizeof addr.sun_path) return kErrorFilenameExcedRange;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  // The length counts the family field plus the path bytes. For "@x" the '@' becomes a NUL, giving
  // a two-byte abstract name with no terminator. For a path, the terminating NUL already zeroed by
  // addr{} is counted as well.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size());
  if (socket_path[0] == '@') addr.sun_path[0] = '\0';
  else len += 1;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return WindowsCode(errno);
  // MSG_NOSIGNAL asks the kernel not to raise SIGPIPE on a failed send; errno is saved before
  // close can change it.
  ssize_t n = sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  int err = errno;
  close(fd);
  return n < 0 ? WindowsCode(err) : kErrorSuccess;
}

// SIGTERM is a stop, unless the whole system is going down.
std::uint32_t TermControl() {
  // Asks systemctl for the system state with a 2000 ms bound, and only output that begins with
  // "stopping" makes a shutdown. A failed run or any other state gives a stop.
  auto r = RunCommand({"systemctl", "is-system-running"}, std::chrono::milliseconds(2000));
  if (r && r->out.rfind("stopping", 0) == 0) return kControlShutdown;
  return kControlStop;
}

// SIGRTMAX sent with sigqueue carries the code itself, so value 130 gives control 130; sent
// without a value it means interrogate. SIGRTMIN+k below SIGRTMAX gives 128+k, so SIGRTMIN+2 is
// 130. Any other signal gives nothing and is not delivered.
std::optional<std::uint32_t> ControlOfSignal(const SignalInfo& r) {
  if (r.signo == SIGTERM) return TermControl();
  if (r.signo == SIGINT) return kControlShutdown;
  if (r.signo == SIGRTMAX) return r.queued ? static_cast<std::uint32_t>(r.value) : kControlInterrogate;
  if (r.signo >= SIGRTMIN && r.signo < SIGRTMAX) return kControlUserFirst + static_cast<std::uint32_t>(r.signo - SIGRTMIN);
  return std::nullopt;
}

bool IsStopOrShutdown(std::uint32_t control) { return control == kControlStop || control == kControlShutdown; }

// Meaningful only for stop or shutdown: every other code maps to kAcceptShutdown.
std::uint32_t AcceptBit(std::uint32_t control) { return control == kControlStop ? kAcceptStop : kAcceptShutdown; }

// Delivers one control to the handler, unless the last report refuses it.
void Deliver(std::uint32_t control) {
  ControlHandler handler;
  {
    std::lock_guard lock(g_dispatcher.mutex);
    // Once a report has said STOPPED, every control is dropped, held ones included.
    bool stopped = g_dispatcher.reported && g_dispatcher.last.state == State::Stopped;
    if (stopped) {
      LogLine(LogLevel::Info, "service: control " + std::to_string(control) + " dropped: the service has stopped");
      return;
    }
    if (IsStopOrShutdown(control)) {
      // Held while there is no handler, no report yet, or the last report is START_PENDING. A code
      // that is already held is not added twice, so two SIGTERMs give one stop.
      if (!g_dispatcher.handler || !g_dispatcher.reported || g_dispatcher.last.state == State::StartPending) {
        for (auto c : g_dispatcher.held)
          if (c == control) return;
        g_dispatcher.held.push_back(control);
        return;
      }
      // Judged against the accepted bits of the last report: after RUNNING with accepts=stop, a
      // shutdown is dropped here.
      if (!(g_dispatcher.last.accepted & AcceptBit(control))) {
        LogLine(LogLevel::Warning, "service: control " + std::to_string(control) + " dropped: not accepted (accepts " +
                                       AcceptsText(g_dispatcher.last.accepted) + ")");
        return;
      }
    } else if (!g_dispatcher.handler) {
      LogLine(LogLevel::Info, "service: control " + std::to_string(control) + " dropped: no control handler yet");
      return;
    }
    // The handler is copied and then called after the lock is released, because it may call
    // SetStatus or RegisterControlHandler, and both take this same non-recursive mutex.
    handler = g_dispatcher.handler;
  }
  // The event type passed here is always 0.
  std::uint32_t rc = handler(control, 0);
  if (rc != kErrorSuccess)
    LogLine(LogLevel::Debug, "service: control " + std::to_string(control) + " answered " + std::to_string(rc));
}

// Owns one descriptor and closes it when destroyed. It cannot be copied, so RunDispatcher's
// eventfd is closed exactly once on each return path.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The program's own name: the service name when systemd's is not to be found.
std::string ProgramName() { return program_invocation_short_name; }

}  // namespace

// The names are the Windows SERVICE_* state names without the prefix; a value outside 1..7 falls
// through the switch and gives "".
std::string_view StateName(State state) {
  switch (state) {
    case State::Stopped: return "STOPPED";
    case State::StartPending: return "START_PENDING";
    case State::StopPending: return "STOP_PENDING";
    case State::Running: return "RUNNING";
    case State::ContinuePending: return "CONTINUE_PENDING";
    case State::PausePending: return "PAUSE_PENDING";
    case State::Paused: return "PAUSED";
  }
  return "";
}

std::optional<State> StateFromName(std::string_view name) {
  // Tries each of the seven values in turn, so "RUNNING" matches at 4. The match is exact, so
  // "running" gives nothing.
  for (std::uint32_t v = 1; v <= 7; ++v)
    if (StateName(static_cast<State>(v)) == name) return static_cast<State>(v);
  return std::nullopt;
}

std::string AcceptsText(std::uint32_t accepted) {
  std::string text;
  if (accepted & kAcceptStop) text = "stop";
  if (accepted & kAcceptShutdown) text += text.empty() ? "shutdown" : ",shutdown";
  return text.empty() ? "none" : text;
}

std::uint32_t AcceptsFromText(std::string_view text) {
  // Unknown words, "none" and empty pieces add no bits: "stop,,x" gives kAcceptStop alone.
  std::uint32_t bits = 0;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto word = text.substr(0, comma);
    if (word == "stop") bits |= kAcceptStop;
    if (word == "shutdown") bits |= kAcceptShutdown;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return bits;
}

std::string StatusDatagram(const Status& s) {
  // Space-separated key=value words follow the state name, which is the form ParseStatusText reads
  // back.
  std::string text = "STATUS=" + std::string(StateName(s.state)) + " accepts=" + AcceptsText(s.accepted) +
                     " exit=" + std::to_string(s.exit_code) + " checkpoint=" + std::to_string(s.check_point) +
                     " waithint=" + std::to_string(s.wait_hint) + "\n";
  if (s.state == State::Running) text += "READY=1\n";
  if (s.state == State::StopPending)
    text += "STOPPING=1\nEXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{s.wait_hint} * 1000) + "\n";
  if (s.state == State::Stopped) text += "EXIT_STATUS=" + std::to_string(s.exit_code) + "\n";
  return text;
}

std::optional<Status> ParseStatusText(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string word;
  // The first word must be a state name as StateName writes it; empty text gives nothing.
  if (!(in >> word)) return std::nullopt;
  auto state = StateFromName(word);
  if (!state) return std::nullopt;
  Status s;
  s.state = *state;
  bool seen_accepts = false;
  while (in >> word) {
    auto eq = word.find('=');
    // A word without '=' means the text was not written by StatusDatagram.
    if (eq == std::string::npos) return std::nullopt;
    std::string_view key(word.data(), eq), value(word.data() + eq + 1, word.size() - eq - 1);
    if (key == "accepts") {
      s.accepted = AcceptsFromText(value);
      seen_accepts = true;
      continue;
    }
    std::uint32_t* field = key == "exit" ? &s.exit_code
                           : key == "checkpoint" ? &s.check_point
                           : key == "waithint"   ? &s.wait_hint
                                                 : nullptr;
    // Keys other than accepts, exit, checkpoint and waithint are skipped.
    if (!field) continue;
    // The value must be all decimal digits and fit in 32 bits: "exit=3" sets 3, while "exit=3x" or
    // "exit=-1" rejects the whole text.
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), *field);
    if (ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
  }
  // accepts= is the one field that must be present; numbers that are missing stay 0.
  if (!seen_accepts) return std::nullopt;
  return s;
}

void CaptureServiceEnvironment() {
  // Set first, so that RunDispatcher does not capture again from an environment this call is about
  // to clear.
  g_env.captured = true;
  const char* id = std::getenv("INVOCATION_ID");
  const char* notify = std::getenv("NOTIFY_SOCKET");
  g_env.invocation_id = id ? id : "";
  g_env.notify_socket = notify ? notify : "";
  unsetenv("INVOCATION_ID");
  unsetenv("NOTIFY_SOCKET");
  // A service run takes its signals from now on: systemd may send SIGTERM
  // before the dispatcher runs, and the default action would end the process.
  if (g_env.invocation_id.empty()) RemoveSignalHandlers();
  else InstallSignalHandlers();
}

std::string UnitNameFromCgroup(std::string_view text) {
  std::string found;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    // Each line is "id:controllers:path". The search for the second colon starts one past the
    // first, so the path begins after it, and a line with at most one colon is skipped.
    auto colon = line.find(':', line.find(':') + 1);
    if (colon == std::string::npos) continue;
    std::string_view path(line);
    path.remove_prefix(colon + 1);
    // The unit is the cgroup's own folder, or the one above a sub-cgroup it
    // delegates; a ".service" higher up (a user manager's "user@1000.service")
    // is someone else's.
    std::vector<std::string_view> parts;
    while (!path.empty()) {
      auto slash = path.find('/');
      if (auto part = path.substr(0, slash); !part.empty()) parts.push_back(part);
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
    std::string_view last;
    // Looks only at the last two non-empty components, the deeper one first, and ".service" alone
    // is too short to count. "/system.slice/foo.service" gives "foo", and
    // "/system.slice/foo.service/worker" also gives "foo", while a ".service" three levels up
    // gives nothing for that line.
    for (std::size_t k = 0; k < 2 && k < parts.size() && last.empty(); ++k) {
      std::string_view part = parts[parts.size() - 1 - k];
      if (part.size() > 8 && part.ends_with(".service")) last = part.substr(0, part.size() - 8);
    }
    // A later line's match replaces an earlier one, except that a match on the "0::" line ends the
    // search.
    if (!last.empty()) {
      found = std::string(last);
      if (line.rfind("0::", 0) == 0) break;  // the unified hierarchy is the one systemd keeps
    }
  }
  return found;
}

std::uint32_t RunDispatcher(ServiceMain entry) {
  // Captured here only when main did not; after the first capture the variables are gone from the
  // environment.
  if (!g_env.captured) CaptureServiceEnvironment();
  // Without INVOCATION_ID the service manager did not start this program, so there is no
  // dispatcher to run.
  if (g_env.invocation_id.empty()) return kErrorFailedServiceControllerConnect;

  InstallSignalHandlers();
  if (!g_signals.installed) return g_signals.error;
  int sig_read = g_signals.fd.fd();  // signals that came before we ran wait for it
  // Non-blocking, so the read that clears the counter never waits.
  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return WindowsCode(errno);
  {
    std::lock_guard lock(g_dispatcher.mutex);
    // There is one dispatcher per process, and a second call returns here, which closes its own
    // eventfd.
    if (g_dispatcher.active) return kErrorServiceAlreadyRunning;
    g_dispatcher.active = true;
    // Every per-run field is reset, so a held control or a report from an earlier run does not
    // carry over.
    g_dispatcher.handler = nullptr;
    g_dispatcher.reported = false;
    g_dispatcher.last = Status{};
    g_dispatcher.held.clear();
    g_dispatcher.ready.clear();
    g_dispatcher.wake = wake.get();
    g_dispatcher.entry_done = false;
  }

  std::string name;
  {
    // A missing or unreadable file gives empty text, and so the program's own name.
    std::ifstream in("/proc/self/cgroup");
    std::stringstream text;
    text << in.rdbuf();
    name = UnitNameFromCgroup(text.str());
  }
  if (name.empty()) name = ProgramName();

  // entry is captured by reference, which holds because the thread is joined before this function
  // returns.
  std::thread service([&entry, name, fd = wake.get()] {
    entry({name});
    {
      std::lock_guard lock(g_dispatcher.mutex);
      // entry_done is set under the mutex before the wake, so the loop that reads the wake finds
      // it already set.
      g_dispatcher.entry_done = true;
    }
    Wake(fd);
  });

  for (;;) {
    pollfd fds[2] = {{sig_read, POLLIN, 0}, {wake.get(), POLLIN, 0}};
    // Waits with no time limit, so only a signal or a wake ends the wait. A poll error other than
    // EINTR stops control delivery and goes straight to joining the entry thread.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      LogLine(LogLevel::Error, std::string("service: waiting for controls failed: ") + std::strerror(errno));
      break;
    }
    if (fds[0].revents & POLLIN) {
      // Takes every queued signal before polling again; a signal with no control code is read and
      // dropped.
      while (auto r = g_signals.fd.Take())
        if (auto control = ControlOfSignal(*r)) Deliver(*control);
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t n;
      (void)!read(wake.get(), &n, sizeof n);
      std::vector<std::uint32_t> ready;
      bool done;
      {
        std::lock_guard lock(g_dispatcher.mutex);
        // Takes the ready list whole under the lock and delivers it outside the lock, because
        // Deliver locks again.
        ready.swap(g_dispatcher.ready);
        done = g_dispatcher.entry_done;
      }
      for (auto c : ready) Deliver(c);
      // Held controls released by the last report are delivered before the loop ends; signals
      // still queued after that are not turned into controls.
      if (done) break;
    }
  }
  // Joined before the signals are given back and the shared state is cleared.
  service.join();

  RemoveSignalHandlers();
  std::lock_guard lock(g_dispatcher.mutex);
  g_dispatcher.active = false;
  g_dispatcher.handler = nullptr;
  // With wake at -1, a later Wake call writes nothing, since this run's eventfd closes on return.
  g_dispatcher.wake = -1;
  return kErrorSuccess;
}

// Fails outside a dispatcher run. Registering does not release held controls; they wait for the
// next SetStatus whose state is not START_PENDING.
std::uint32_t RegisterControlHandler(ControlHandler handler) {
  std::lock_guard lock(g_dispatcher.mutex);
  if (!g_dispatcher.active) return kErrorInvalidHandle;
  g_dispatcher.handler = std::move(handler);
  return kErrorSuccess;
}

std::uint32_t SetStatus(const Status& status) {
  // Recorded before it is sent: a control that follows the report is judged by it.
  {
    std::lock_guard lock(g_dispatcher.mutex);
    g_dispatcher.reported = true;
    g_dispatcher.last = status;
    // Held controls move to ready only once a handler exists and the report is past START_PENDING.
    // Deliver then judges each one against this report, so STOPPED, or a report that does not
    // accept it, drops it with a log line.
    if (status.state != State::StartPending && !g_dispatcher.held.empty() && g_dispatcher.handler) {
      for (auto c : g_dispatcher.held) g_dispatcher.ready.push_back(c);
      g_dispatcher.held.clear();
      Wake(g_dispatcher.wake);
    }
  }
  // Sent after the lock is released, so the socket call does not hold up Deliver.
  return Notify(g_env.notify_socket, StatusDatagram(status));
}

}  // namespace hya::platform::service
