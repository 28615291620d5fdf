#include "run/runner.hpp"

#include <csignal>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/queue.hpp"
#include "async/task_group.hpp"
#include "encoding/base64/base64.hpp"
#include "encoding/config/duration.hpp"
#include "log/bounded.hpp"
#include "log/log.hpp"
#include "main/version.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "service/record.hpp"
#include "service/service.hpp"

namespace hya::run {

namespace {

constexpr std::size_t kSendCapacity = 10;
constexpr std::size_t kMaxErrLine = 65536;
constexpr int kRestartLimit = 3;

using MessageQueue = Queue<hya::service::Record>;

std::string prefix(long a, long b, long c, std::string_view name) {
  return fmt::format(" {:04x}:{:04x}:{:04x} [{}] ", a, b, c, name);
}

const std::map<std::string, std::set<std::string>, std::less<>>& transitions() {
  static const std::map<std::string, std::set<std::string>, std::less<>> table = {
      {"waiting", {"booting"}},           {"booting", {"running", "exiting", "restart"}},
      {"running", {"exiting", "restart"}}, {"exiting", {"running", "waiting"}},
      {"restart", {"booting", "support"}}, {"support", {"waiting"}},
  };
  return table;
}

struct service;

struct exitMessage {
  Clock::time_point at;
  service* s;
  Result<platform::ExitState> p;
};

struct serviceMessage {
  hya::service::Record m;
  service* s;
};

struct bus {
  bool Closing = false;
  Queue<exitMessage> Exit{0};
  Queue<serviceMessage> Read{0};
  std::shared_ptr<log::Logger> Log;
};

struct service {
  std::string Name;
  std::string State;
  std::string Prefix;
  std::shared_ptr<log::Logger> Logger;
  Clock::time_point BootAt;
  bool Cmd = false;  // a process is running
  Service Cfg;
  bool Auth = false;
  pid_t Pid = 0;
  std::shared_ptr<MessageQueue> Send;
  int Restarts = 0;
  // The tasks of the current process (for the parent: its writer). They use
  // this record, so they end before it does.
  std::jthread Writer, OutputReader, ErrorReader;
  // The watch on the process's end, and its word that the process is reaped
  // (after which it uses nothing of this record).
  TaskGroup ExitWatch;
  std::future<void> Reaped;

  ~service() { endTasks(); }
  // Closes Send, which ends the writer, and waits for the tasks; the readers end
  // with the process's output.
  void endTasks() {
    if (Send) Send->Close();
    Send = nullptr;
    for (std::jthread* t : {&Writer, &OutputReader, &ErrorReader})
      if (t->joinable()) t->join();
    if (Reaped.valid()) Reaped.wait();
  }

  void Log(std::string_view line) const { Logger->Log(Prefix, line); }
  template <class... A>
  void Logf(fmt::format_string<A...> f, A&&... a) const {
    Log(fmt::format(f, std::forward<A>(a)...));
  }
  void Error(std::string_view what, const hya::Error& e) const {
    if (e) Logf("{}: {}", what, e.Text());
  }
  void changeState(const std::string& to) {
    if (to == State) return;
    auto allowed = transitions().find(State);
    if (allowed == transitions().end() || !allowed->second.contains(to)) {
      Logf("run: {}: illegal state change: {} to {}", Name, State, to);
      return;
    }
    State = to;
  }
  hya::Error Boot(const std::shared_ptr<bus>& b);
};

// Writes each record of send to fd until send is closed, then closes fd.
void inputWriter(std::shared_ptr<MessageQueue> send, int fd, const service* s, bool skipEmptyTopic) {
  for (;;) {
    auto m = RunSync(send->Receive());
    if (!m) break;
    if (skipEmptyTopic && m->Topic.empty()) continue;
    if (Error e = platform::WriteAll(fd, hya::service::EncodeWithTopic(*m))) {
      if (!platform::WriteAll(fd, " ")) s->Error("stdin", e);
      break;
    }
  }
  send->Close();
  if (fd > 2) ::close(fd);
}

// Hands every record on fd to the main loop with s as sender, until the end of
// input, a bad record, a closed bus or the stop (when given).
Error readRecords(int fd, service* s, const std::shared_ptr<bus>& b, bool detectRunner,
                  const platform::Interrupt* stop = nullptr) {
  hya::service::RecordReader reader(fd, stop);
  for (;;) {
    auto v = reader.Next();
    if (!v) return v.error() == ErrEof ? Error{} : v.error();
    hya::service::Record t;
    if (Error e = json::Decode(*v, t)) return e;
    if (detectRunner && t.Topic == "hello") {
      static constexpr std::string_view recursive = "detected recursive runner.\n";
      b->Log->Flush();
      (void)platform::WriteAll(2, recursive);  // the process ends either way
      (void)platform::WriteAll(1, hya::service::Encode({.Topic = "exiting"}));
      _exit(1);
    }
    if (!s) continue;  // no parent to hear from: read and dropped
    t.Body.clear();  // the Body is the runner's: a child's is not passed on
    if (!RunSync(b->Read.Send(serviceMessage{std::move(t), s}))) return {};
  }
}

// Logs the lines of the child's standard error, those of one read together. A
// line longer than the limit is cut there and the rest of it dropped; the first
// cut is noted once, and reading goes on.
Error readErrors(int fd, const service* s, const std::string& pfx) {
  std::string buf;
  std::vector<std::string_view> lines;
  char chunk[65536];
  bool dropping = false;  // the rest of a cut line is still coming
  bool noted = false;
  for (;;) {
    auto n = platform::Read(fd, chunk, sizeof chunk);
    if (!n) return n.error();
    if (*n == 0) break;
    std::string_view in(chunk, *n);
    if (dropping) {
      const std::size_t nl = in.find('\n');
      if (nl == std::string_view::npos) continue;
      in.remove_prefix(nl + 1);
      dropping = false;
    }
    buf.append(in);
    lines.clear();
    bool cut = false;
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buf.data() + start, nl - start);
      if (line.size() > kMaxErrLine) {
        line = line.substr(0, kMaxErrLine);
        cut = true;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.push_back(line);
    }
    if (buf.size() - start > kMaxErrLine) {
      lines.emplace_back(buf.data() + start, kMaxErrLine);
      start = buf.size();
      cut = dropping = true;
    }
    if (!lines.empty()) s->Logger->LogLines(pfx, lines);
    if (cut && !noted) {
      noted = true;
      s->Logger->Log(pfx, fmt::format("stderr: line too long (cut at {} bytes, reading goes on)", kMaxErrLine));
    }
    buf.erase(0, start);
  }
  if (!buf.empty()) s->Logger->Log(pfx, buf);
  return {};
}

// Hands the end of the process behind pidfd to the main loop once its outputs
// have been read: the process is reaped here and nowhere else.
Task<> watchExit(std::shared_ptr<bus> b, service* s, pid_t pid, int pidfd, Context outputsRead,
                 std::shared_ptr<std::promise<void>> reaped) {
  asio::posix::stream_descriptor ended(IoExecutor(), pidfd);
  (void)co_await ended.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
  (void)co_await Select(Done(outputsRead));
  auto state = platform::Wait(pid);  // it has ended: this does not wait
  reaped->set_value();
  (void)co_await b->Exit.Send(exitMessage{Clock::now(), s, std::move(state)});  // false: the runner is ending
}

hya::Error service::Boot(const std::shared_ptr<bus>& b) {
  if (b->Closing) return hya::Error::New("closing run process");
  if (Cmd) return hya::Error::New("still running");
  auto p = platform::Spawn(Cfg.Path, Cfg.Args, Cfg.Dir, Cfg.Env);
  if (!p) return p.error();  // the slot stays free: a later start may try again
  auto pidfd = platform::OpenProcessForWait(p->pid);
  if (!pidfd) {
    ::kill(p->pid, SIGKILL);
    (void)platform::Wait(p->pid);
    for (int fd : {p->in, p->out, p->err}) ::close(fd);
    return pidfd.error();
  }
  Cmd = true;
  BootAt = Clock::now();
  changeState("booting");
  Pid = p->pid;
  Prefix = prefix(Pid, ::getpid(), ::getppid(), Name);
  std::string line = "starting " + Cfg.Path;
  for (const auto& a : Cfg.Args) line += " " + a;
  Log(line);

  Send = std::make_shared<MessageQueue>(kSendCapacity);
  Writer = std::jthread(inputWriter, Send, p->in, this, false);
  auto outputDone = std::make_shared<std::promise<void>>();
  auto [outputsRead, outputsReadDone] = WithCancel(Context());
  auto reaped = std::make_shared<std::promise<void>>();
  Reaped = reaped->get_future();
  (void)ExitWatch.Spawn("exit watcher", watchExit(b, this, p->pid, *pidfd, outputsRead, reaped));
  OutputReader = std::jthread([b, s = this, fd = p->out, outputDone] {
    s->Error("stdout", readRecords(fd, s, b, false));
    ::close(fd);
    outputDone->set_value();
  });
  ErrorReader = std::jthread([s = this, fd = p->err, pfx = Prefix, outputDone, done = outputsReadDone] {
    s->Error("stderr", readErrors(fd, s, pfx));
    ::close(fd);
    outputDone->get_future().wait();
    done();
  });
  hya::service::Record hello{.Topic = "hello", .Body = base64::StdEncode(Name)};
  Send->TrySend(hello);
  return {};
}

std::string durationText(std::chrono::nanoseconds d) { return config::Duration{d.count()}.String(); }

}  // namespace

Task<Error> Services(Context ctx, Config cfg) {
  auto logger = [&] {
    auto files = log::OpenAsWriter(cfg.LogFile, 0644);
    auto l = std::make_shared<log::Logger>(
        std::vector<log::WriterPtr>{std::make_shared<log::FdWriter>(2), files ? *files : nullptr});
    return std::pair{l, files ? Error{} : files.error()};
  }();
  auto b = std::make_shared<bus>();
  b->Log = logger.first;
  const std::string own = prefix(::getpid(), ::getpid(), ::getppid(), "run");
  b->Log->Log(own, "starting " + cfg.Version);
  if (logger.second) b->Log->Log(own, logger.second.Text());
  // Destroyed in the reverse order: the bus closes, the stdin reader is
  // interrupted, every task is joined, and "stopping" is the last line.
  struct Stopping {
    std::shared_ptr<log::Logger> l;
    std::string prefix, version;
    ~Stopping() {
      l->Log(prefix, "stopping " + version);
      l->Flush();
    }
  } stopping{b->Log, own, cfg.Version};
  platform::Interrupt stdinStop;

  // The parent pseudo-service: records from our standard input, to our standard output.
  std::unique_ptr<service> parent;
  if (cfg.Parent) {
    parent = std::make_unique<service>();
    parent->Logger = b->Log;
    parent->Pid = ::getppid();
    parent->Prefix = prefix(parent->Pid, ::getpid(), parent->Pid, "hya");
    parent->Auth = cfg.Parent->NeedHubAuth;
    parent->Send = std::make_shared<MessageQueue>(kSendCapacity);
    parent->Writer = std::jthread(inputWriter, parent->Send, 1, parent.get(), true);
  }
  // Without a parent, records on standard input are read for the "hello" check only.
  std::jthread stdinReader([b, p = parent.get(), stop = &stdinStop] { (void)readRecords(0, p, b, true, stop); });
  std::map<std::string, std::unique_ptr<service>, std::less<>> services;
  struct Shutdown {
    bus& b;
    platform::Interrupt& stdinStop;
    ~Shutdown() {
      b.Exit.Close();  // readers still handing over give up
      b.Read.Close();
      stdinStop.Signal();
    }
  } shutdown{*b, stdinStop};

  auto exe = platform::ExecutablePath();
  if (!exe) {
    b->Log->Logf(own, "execpath: {}", exe.error().Text());
    co_return exe.error();
  }
  for (auto& [name, sc] : cfg.Services) {
    auto s = std::make_unique<service>();
    s->Name = name;
    s->State = "waiting";
    s->Logger = b->Log;
    s->Cfg = sc;
    if (s->Cfg.Path.empty()) s->Cfg.Path = *exe;
    s->Auth = sc.NeedHubAuth;
    services[name] = std::move(s);
  }
  const service* hub = services.contains("hub") ? services["hub"].get() : nullptr;
  int live = 0;
  for (auto& [name, s] : services) {
    if (!s->Cfg.BootOnStart) continue;
    if (Error e = s->Boot(b)) {
      b->Log->Logf(own, "boot: {}", e.Text());
      co_return e;
    }
    ++live;
  }

  std::map<std::string, hya::service::Record> credentials;
  auto held = [&](const std::string& name) {
    auto it = credentials.find(name);
    return it == credentials.end() ? hya::service::Record{} : it->second;
  };
  auto find = [&](const std::string& name) -> service* {
    auto it = services.find(name);
    return it == services.end() ? nullptr : it->second.get();
  };

  Context watched = ctx;
  while (live > 0) {
    auto r = co_await Select(Done(watched), Recv(b->Exit), Recv(b->Read));
    if (r.index() == 0) {
      for (auto& [name, s] : services) {
        if (!s->Send) continue;
        hya::service::Record bye{.Topic = "goodbye", .Body = base64::StdEncode(name)};
        s->Send->TrySend(bye);
        s->Send->Close();
        s->Send = nullptr;
      }
      b->Closing = true;
      watched = Context();  // never ends
    } else if (r.index() == 1) {
      if (!std::get<1>(r)) break;
      exitMessage& x = *std::get<1>(r);
      service& s = *x.s;
      s.Cmd = false;
      s.endTasks();  // all have ended or are about to: the exit message is their last act
      platform::ExitState st = x.p ? *x.p : platform::ExitState{};
      s.Logf("{} real:{} usr:{} sys:{} left:{}", x.p ? st.String() : x.p.error().Text(), durationText(x.at - s.BootAt),
             durationText(st.user), durationText(st.system), live - 1);
      if (s.State == "exiting") {
        s.changeState("waiting");
        s.Restarts = 0;
        --live;
      } else {
        ++s.Restarts;
        s.changeState("restart");
        if (s.Restarts < kRestartLimit) {
          if (Error e = s.Boot(b)) {
            s.Logf("failed to restart: {}", e.Text());
            --live;
          } else {
            hya::service::Record creds = held(s.Name);
            s.Send->TrySend(creds);
          }
        } else {
          s.changeState("support");
          --live;
        }
      }
    } else {
      if (!std::get<2>(r)) break;
      serviceMessage& in = *std::get<2>(r);
      service& s = *in.s;
      const hya::service::Record& m = in.m;
      if (m.Topic == "running" || m.Topic == "exiting") {
        s.changeState(m.Topic);
      } else if (m.Topic == "fix") {
        service* t = find(m.Name);
        if (!t) s.Logf("{} fixed {} (rejected: not listed)", s.Name, log::Bounded(m.Name));
        else if (t->State == "support") {
          s.Logf("{} fixed {}", s.Name, m.Name);
          t->changeState("waiting");
        } else {
          s.Logf("{} fixed {} (rejected: not in support state)", s.Name, m.Name);
        }
      } else if (m.Topic == "start") {
        service* t = find(m.Name);
        if (!t) s.Logf("{} started {} (rejected: not listed)", s.Name, log::Bounded(m.Name));
        else if (t->State == "support") s.Logf("{} started {} (rejected: in support state)", s.Name, m.Name);
        else {
          s.Logf("{} started {}", s.Name, m.Name);
          if (Error e = t->Boot(b)) {
            s.Logf("failed to start: {}", e.Text());
          } else {
            hya::service::Record creds = held(t->Name);
            t->Send->TrySend(creds);
            ++live;
          }
        }
      } else if (m.Topic == "auth/mqtt" && &s == hub) {
        credentials[m.Name] = m;
        service* target = m.Name == "hya" ? parent.get() : find(m.Name);
        if (target && target->Send) {
          hya::service::Record copy = m;
          target->Send->TrySend(copy);  // the main loop never waits on a full queue
        }
      }
    }
  }
  co_return Error{};
}

Task<Error> Run(Context ctx, CancelFunc, main::Invocation inv) {
  Config cfg;
  cfg.Version = main::VersionLine(inv.program);
  cfg.LogFile = "diag/hya-connect";
  cfg.Services["hub"] = Service{.Args = {"hub", inv.configPath}, .BootOnStart = true};
  cfg.Parent = Service{.NeedHubAuth = true};
  // Services logs its failures ("execpath", "boot") itself; the main command ends with status 0 whatever they were.
  (void)co_await Services(std::move(ctx), std::move(cfg));
  co_return Error{};
}

}  // namespace hya::run
