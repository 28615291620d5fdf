/*
 * Provides the service manager operations in two forms. SystemdManager runs each operation as a
 * systemctl call bounded at 30 s and writes unit files to $HYA_SYSTEMD_UNIT_DIR or
 * /etc/systemd/system. It reads a service's state from systemd's properties merged with the
 * STATUS= text the service last reported. MemoryServiceManager holds services in a map under its
 * mutex and records each start and control in calls_. Both refuse controls while a service is
 * stopped or pending, and refuse a stop that the status does not accept. UnitFileText renders a
 * ServiceConfig as a Type=notify unit whose ExecStart words are escaped so that systemd passes
 * them through literally.
 */
#include "platform/service_manager.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/log_sink.hpp"
#include "platform/run_command.hpp"

namespace hya::platform::service {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kSystemctlBound{30000};

std::string UnitOf(const std::string& name) { return name + ".service"; }

std::string UnitDir() {
  const char* dir = std::getenv("HYA_SYSTEMD_UNIT_DIR");
  // An empty variable counts as unset.
  return dir && *dir ? dir : "/etc/systemd/system";
}

// Runs systemctl; a failed start or a non-zero exit is logged and becomes a code.
WinResult<std::string> Systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  auto r = RunCommand(args, kSystemctlBound);
  std::string line;
  // The joined command line is built only for log lines, and its words are not quoted.
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  if (!r) {
    LogLine(LogLevel::Error, "service: cannot run " + line + ": code " + std::to_string(r.error()));
    return std::unexpected(r.error());
  }
  if (r->timed_out) {
    LogLine(LogLevel::Error, "service: " + line + " did not end in time");
    return std::unexpected(kErrorServiceRequestTimeout);
  }
  if (r->exit_code != 0) {
    LogLine(LogLevel::Error, "service: " + line + " failed with status " + std::to_string(r->exit_code));
    // A non-zero exit becomes the generic failure code; the exit status itself goes only to the
    // log.
    return std::unexpected(kErrorGenFailure);
  }
  return r->out;
}

// An argument is quoted only when systemd would split or unescape it otherwise.
bool NeedsQuotes(const std::string& word) {
  return word.empty() || word == ";" || word.find_first_of(" \t\"'\\") != std::string::npos;
}

// One ExecStart word with the specifier and variable signs doubled, so that
// systemd takes them literally; in double quotes with C escapes when quoted
// (a word left bare has no quote or backslash, NeedsQuotes).
std::string ExecWord(const std::string& word, bool quoted) {
  std::string q = quoted ? "\"" : "";
  for (char c : word) {
    switch (c) {
      // For example, 50% becomes 50%%, $HOME becomes $$HOME, and a quoted a\b becomes "a\\b".
      case '\\': q += "\\\\"; break;
      case '"': q += "\\\""; break;
      case '%': q += "%%"; break;
      case '$': q += "$$"; break;
      default: q += c;
    }
  }
  return quoted ? q + "\"" : q;
}

// Control characters, tab and newline among them, are refused before any file is written, because
// ExecWord does not escape them and the ExecStart value must stay on one line.
bool HasControlCharacter(const std::string& word) {
  for (unsigned char c : word)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Lines are joined with spaces and % is doubled: "a\nb 5%" gives "a b 5%%".
    if (c == '\n' || c == '\r') out += ' ';
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

class SystemdManager : public ServiceManager {
 public:
  WinResult<Status> Query(const std::string& name) override {
    if (!IsValidServiceName(name)) return std::unexpected(kErrorInvalidName);
    // The properties come back as Name=value lines. Each is split at its first '=', so a
    // StatusText that contains '=' keeps it.
    auto out = Systemctl({"show", "--property=LoadState,ActiveState,StatusText,ExecMainStatus", UnitOf(name)});
    if (!out) return std::unexpected(out.error());
    std::map<std::string, std::string> props;
    std::istringstream in(*out);
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // A missing LoadState line counts as a unit that does not exist.
    if (props["LoadState"] == "not-found" || props["LoadState"].empty()) return std::unexpected(kErrorServiceDoesNotExist);
    const std::string& active = props["ActiveState"];
    Status s;
    // StatusText holds what the service last sent after STATUS=; text it did not write parses as
    // nothing.
    auto reported = ParseStatusText(props["StatusText"]);
    // Our last report said STOPPED: the process may still be ending, but the
    // service has stopped with that exit code.
    if (reported && reported->state == State::Stopped) {
      s.state = State::Stopped;
      s.exit_code = reported->exit_code;
      return s;
    }
    if (active == "inactive" || active == "failed" || active.empty()) {
      s.state = State::Stopped;
      if (reported) s.exit_code = reported->exit_code;
      else s.exit_code = static_cast<std::uint32_t>(std::atoi(props["ExecMainStatus"].c_str()));
      return s;
    }
    // While the unit is running or pending, the service's own report wins over systemd's view.
    if (reported) return *reported;
    if (active == "activating") s.state = State::StartPending;
    else if (active == "deactivating") s.state = State::StopPending;
    else {
      s.state = State::Running;
      // With no report, a running unit is taken to accept both stop and shutdown.
      s.accepted = kAcceptStop | kAcceptShutdown;
    }
    return s;
  }

  std::uint32_t Start(const std::string& name) override {
    auto s = Query(name);
    if (!s) return s.error();
    // Only a stopped service is started, and --no-block returns as soon as the job is queued.
    if (s->state != State::Stopped) return kErrorServiceAlreadyRunning;
    auto r = Systemctl({"start", "--no-block", UnitOf(name)});
    return r ? kErrorSuccess : r.error();
  }

  WinResult<Status> Control(const std::string& name, std::uint32_t control) override {
    auto s = Query(name);
    if (!s) return s;
    if (s->state == State::Stopped) return std::unexpected(kErrorServiceNotActive);
    // Pending states refuse every control, interrogate included.
    if (s->state == State::StartPending || s->state == State::StopPending)
      return std::unexpected(kErrorServiceCannotAcceptCtrl);
    if (control == kControlInterrogate) return s;
    if (control == kControlStop) {
      if (!(s->accepted & kAcceptStop)) return std::unexpected(kErrorInvalidServiceControl);
      if (auto r = Systemctl({"stop", "--no-block", UnitOf(name)}); !r) return std::unexpected(r.error());
      // The stop is queued without waiting, and the status returned is read again right after.
      return Query(name);
    }
    // User control 128+k becomes signal SIGRTMIN+k, which the service's dispatcher turns back into
    // 128+k, so 130 sends SIGRTMIN+2. Codes below 128 other than stop and interrogate are refused,
    // and so is any code that would reach SIGRTMAX, which the dispatcher reads differently.
    int signo = SIGRTMIN + static_cast<int>(control) - static_cast<int>(kControlUserFirst);
    if (control < kControlUserFirst || signo >= SIGRTMAX) return std::unexpected(kErrorInvalidParameter);
    // --kill-who=main sends the signal only to the unit's main process.
    if (auto r = Systemctl({"kill", "--kill-who=main", "-s", std::to_string(signo), UnitOf(name)}); !r)
      return std::unexpected(r.error());
    return Query(name);
  }

  std::uint32_t Create(const ServiceConfig& config) override {
    if (!IsValidServiceName(config.name)) return kErrorInvalidName;
    // The program must be an absolute path.
    if (config.program.empty() || config.program[0] != '/') return kErrorInvalidParameter;
    if (HasControlCharacter(config.program)) return kErrorInvalidParameter;
    for (const auto& word : config.args)
      if (HasControlCharacter(word)) return kErrorInvalidParameter;
    for (const auto& alias : config.aliases)
      if (!IsValidServiceName(alias)) return kErrorInvalidName;
    fs::path path = fs::path(UnitDir()) / UnitOf(config.name);
    std::error_code ec;
    // The name counts as taken if the file exists here or if systemd already knows the unit from
    // elsewhere; any other query error is returned as it is.
    if (fs::exists(path, ec)) return kErrorServiceExists;
    if (auto s = Query(config.name); s || s.error() != kErrorServiceDoesNotExist)
      return s ? kErrorServiceExists : s.error();
    std::string text = UnitFileText(config);
    fs::path tmp = path;
    tmp += ".tmp";
    // O_EXCL: if a .tmp file already exists, the open fails with its errno instead of overwriting
    // it.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return WindowsCode(errno);
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // errno is saved before close, which could change it.
    int err = errno;
    ok = close(fd) == 0 && ok;
    // link() refuses to replace a unit file made meanwhile, where rename would not.
    if (!ok || link(tmp.c_str(), path.c_str()) != 0) {
      // After a good write, the error comes from link: EEXIST, meaning a unit file was made after
      // the check, becomes kErrorServiceExists.
      if (ok) err = errno;
      unlink(tmp.c_str());
      return err == EEXIST ? kErrorServiceExists : WindowsCode(err);
    }
    // The unit file now has its own name, so the .tmp name is removed.
    unlink(tmp.c_str());
    // systemd reads the new file only after daemon-reload; enable then hooks it into
    // multi-user.target and creates its aliases.
    if (auto r = Systemctl({"daemon-reload"}); !r) return r.error();
    if (config.auto_start)
      if (auto r = Systemctl({"enable", UnitOf(config.name)}); !r) return r.error();
    return kErrorSuccess;
  }

  std::uint32_t Delete(const std::string& name) override {
    if (!IsValidServiceName(name)) return kErrorInvalidName;
    fs::path path = fs::path(UnitDir()) / UnitOf(name);
    std::error_code ec;
    if (!fs::exists(path, ec)) return kErrorServiceDoesNotExist;
    (void)Systemctl({"disable", UnitOf(name)});
    // remove returns false with no error when the file has vanished meanwhile, and that counts as
    // removed.
    if (!fs::remove(path, ec) && ec) return WindowsCode(ec.value());
    auto r = Systemctl({"daemon-reload"});
    return r ? kErrorSuccess : r.error();
  }
};

}  // namespace

bool IsValidServiceName(const std::string& name) {
  // Up to 200 characters of letters, digits, ':', '-', '_', '.', backslash and '@', not beginning
  // with '.' or '-': "my-svc@1" passes, while "-x" and "a b" do not.
  if (name.empty() || name.size() > 200 || name[0] == '.' || name[0] == '-') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '-' ||
              c == '_' || c == '.' || c == '\\' || c == '@';
    if (!ok) return false;
  }
  return true;
}

std::string UnitFileText(const ServiceConfig& config) {
  // The program always in quotes, a blank, then each argument: `"/usr/bin/x" -service`.
  std::string exec = ExecWord(config.program, true);
  for (const auto& a : config.args) exec += " " + ExecWord(a, NeedsQuotes(a));
  std::string text = "[Unit]\nDescription=" + OneLine(config.display_name.empty() ? config.name : config.display_name) + "\n";
  if (!config.description.empty()) text += "X-Description=" + OneLine(config.description) + "\n";
  // Type=notify makes systemd wait for the READY=1 that SetStatus sends for RUNNING, and
  // NotifyAccess=main accepts datagrams from the main process only.
  text += "\n[Service]\nType=notify\nNotifyAccess=main\nExecStart=" + exec + "\nKillMode=" +
          (config.kill_mode == KillMode::Process ? "process" : "mixed") + "\n";
  // A zero stop timeout leaves systemd's default in place.
  if (config.stop_timeout_s != 0) text += "TimeoutStopSec=" + std::to_string(config.stop_timeout_s) + "\n";
  text += "\n[Install]\nWantedBy=multi-user.target\n";
  // Each alias becomes another name for the same unit once it is enabled.
  for (const auto& alias : config.aliases) text += "Alias=" + UnitOf(alias) + "\n";
  return text;
}

std::unique_ptr<ServiceManager> SystemdServiceManager() { return std::make_unique<SystemdManager>(); }

WinResult<Status> MemoryServiceManager::Query(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = services_.find(name);
  if (it == services_.end()) return std::unexpected(kErrorServiceDoesNotExist);
  return it->second.status;
}

std::uint32_t MemoryServiceManager::Start(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = services_.find(name);
  if (it == services_.end()) return kErrorServiceDoesNotExist;
  // Start moves straight to RUNNING, accepting stop and shutdown; there is no pending state here.
  if (it->second.status.state != State::Stopped) return kErrorServiceAlreadyRunning;
  calls_.push_back("start " + name);
  it->second.status = Status{State::Running, kAcceptStop | kAcceptShutdown, 0, 0, 0};
  return kErrorSuccess;
}

WinResult<Status> MemoryServiceManager::Control(const std::string& name, std::uint32_t control) {
  std::lock_guard lock(mutex_);
  auto it = services_.find(name);
  if (it == services_.end()) return std::unexpected(kErrorServiceDoesNotExist);
  Status& s = it->second.status;
  if (s.state == State::Stopped) return std::unexpected(kErrorServiceNotActive);
  if (s.state == State::StartPending || s.state == State::StopPending)
    return std::unexpected(kErrorServiceCannotAcceptCtrl);
  if (control == kControlInterrogate) return s;
  if (control == kControlStop) {
    if (!(s.accepted & kAcceptStop)) return std::unexpected(kErrorInvalidServiceControl);
    calls_.push_back("control " + name + " " + std::to_string(control));
    // A stop reaches STOPPED at once, with exit code 0.
    s = Status{State::Stopped, 0, 0, 0, 0};
    return s;
  }
  // User controls 128..255 are recorded and leave the status unchanged; lower codes are refused.
  if (control < kControlUserFirst || control > 255) return std::unexpected(kErrorInvalidParameter);
  calls_.push_back("control " + name + " " + std::to_string(control));
  return s;
}

std::uint32_t MemoryServiceManager::Create(const ServiceConfig& config) {
  if (!IsValidServiceName(config.name)) return kErrorInvalidName;
  std::lock_guard lock(mutex_);
  // A new service begins with the default Status, STOPPED. A name already present is refused, not
  // replaced.
  if (!services_.emplace(config.name, Entry{config, Status{}}).second) return kErrorServiceExists;
  return kErrorSuccess;
}

std::uint32_t MemoryServiceManager::Delete(const std::string& name) {
  std::lock_guard lock(mutex_);
  return services_.erase(name) ? kErrorSuccess : kErrorServiceDoesNotExist;
}

// Sets a service's status directly, the way the service's own report would.
std::uint32_t MemoryServiceManager::SetStatus(const std::string& name, const Status& status) {
  std::lock_guard lock(mutex_);
  auto it = services_.find(name);
  if (it == services_.end()) return kErrorServiceDoesNotExist;
  it->second.status = status;
  return kErrorSuccess;
}

std::vector<std::string> MemoryServiceManager::Calls() const {
  std::lock_guard lock(mutex_);
  // Returned as a copy taken under the lock.
  return calls_;
}

}  // namespace hya::platform::service
