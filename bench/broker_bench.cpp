// The broker's CPU per delivered message: one publisher and one subscriber
// over a Unix socket, the clients in a child process so that this process's
// CPU time is the broker's alone. Usage: broker_bench [MESSAGES]
//
// A QoS 0 copy that finds the receiver's queue full is dropped, as the broker
// does for every receiver: the "dropped" column counts them (the receiver's
// "mqtt.drop" meter), and sent = delivered + dropped. QoS 1 copies wait.
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "encoding/config/config.hpp"
#include "net/ipc/ipc.hpp"
#include "net/mqtt/server.hpp"
#include "platform/spawn.hpp"

namespace {

using namespace hya;
using namespace std::chrono_literals;

// Sums the user and system CPU time of this process alone, in seconds; RUSAGE_SELF excludes the
// child clients.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// Dials the Unix socket, then sends an MQTT connect with a clean session. The user name selects
// the broker policy through SetPolicy, and a dial error is returned as it came.
Task<Result<StreamPtr>> connect(std::string path, std::string id, std::string user) {
  auto conn = co_await ipc::Dial(Context(), "unix", path);
  if (!conn) co_return conn;
  mqttio::Config settings{.Clean = true, .ClientId = id, .User = user};
  if (Error e = co_await mqttio::Connect(**conn, settings)) co_return std::unexpected(e);
  co_return conn;
}

// The subscriber: counts messages until the final one (topic "end"), acknowledging QoS 1.
Task<long> receive(StreamPtr s) {
  mqttio::Decoder d(*s);
  mqttio::Encoder e(*s);
  long n = 0;
  for (;;) {
    auto p = co_await d.Decode();
    // A decode failure gives -1, which clients turns into exit code 2.
    if (!p) co_return -1;
    if (p->Type != mqttio::PUBLISH) continue;
    // QoS 1 messages are acknowledged before the end check, so the broker sees every ack.
    if (p->Text.QoS == 1) {
      if (co_await e.Puback(p->Text.Id)) co_return -1;
    }
    // The end message is not counted, so n counts data messages only.
    if (p->Text.Topic == "end") co_return n;
    ++n;
  }
}

// The publisher: n messages of 64 bytes, QoS 1 ones with at most 64 unacknowledged, then "end" as QoS 1.
Task<Error> publish(StreamPtr s, long n, int qos) {
  // At most n data messages plus the end message are acknowledged, so n+1 slots hold every ack
  // token.
  auto acks = std::make_shared<Queue<int>>(static_cast<std::size_t>(n + 1));
  TaskGroup readers;  // the reader ends with the stream, which the caller closes
  (void)readers.Spawn("puback reader", [](StreamPtr s, std::shared_ptr<Queue<int>> acks) -> Task<> {
    mqttio::Decoder d(*s);
    for (;;) {
      auto p = co_await d.Decode();
      if (!p) break;
      if (p->Type != mqttio::PUBACK) continue;
      if (!co_await acks->Send(1)) break;
    }
    acks->Close();
  }(s, acks));
  mqttio::Encoder e(*s);
  const mqttio::Bytes body(std::string(64, 'x'));
  long outstanding = 0;
  for (long i = 0; i < n; ++i) {
    // Keeps at most 64 QoS 1 messages unacknowledged by waiting for one ack token at the limit.
    if (qos == 1 && outstanding == 64) {
      if (!co_await acks->Receive()) co_return Error::New("publisher: connection lost");
      --outstanding;
    }
    // The packet id cycles through 1..65535 and is never 0, e.g. i 65534 gives 65535 and i 65535
    // gives 1.
    mqttio::Text t{"ev/bench/data", body, static_cast<std::uint8_t>(qos), static_cast<std::uint16_t>(i % 65535 + 1)};
    if (Error err = co_await e.Publish(qos == 1 ? 0x02 : 0, t)) co_return err;
    if (qos == 1) ++outstanding;
  }
  mqttio::Text end{"end", "", 1, 65535};
  co_return co_await e.Publish(0x02, end);
}

int clients(const std::string& path, long n, int qos) {
  // For QoS 1 the subscriber connects as "store", whose policy adds a Store pattern; otherwise as
  // "sub".
  auto sub = RunSync(connect(path, "sub", qos == 1 ? "store" : "sub"));
  auto pub = RunSync(connect(path, "pub", "pub"));
  if (!sub || !pub) return 2;
  // The receiver runs on the I/O executor while this thread publishes, so delivery overlaps
  // publishing.
  auto got = asio::co_spawn(IoExecutor(), receive(*sub), asio::use_future);
  if (Error e = RunSync(publish(*pub, n, qos))) {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    return 2;
  }
  // Waits at most 120 seconds for the end message.
  if (got.wait_for(120s) != std::future_status::ready) return 2;
  long delivered = got.get();
  // The delivered count is the child's only stdout output, which the parent parses.
  std::printf("%ld\n", delivered);
  return delivered >= 0 ? 0 : 2;
}

std::shared_ptr<mqtt::Policy> policy(std::vector<std::string> receive, std::vector<std::string> publish,
                                     std::vector<std::string> store = {}) {
  auto p = std::make_shared<mqtt::Policy>();
  p->Receive = std::move(receive);
  p->Publish = std::move(publish);
  p->Store = std::move(store);
  config::Normalize(*p);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode: the bench spawns itself with "clients PATH N QOS"; stdout is flushed before _exit,
  // which skips static destructors.
  if (argc == 5 && std::string(argv[1]) == "clients") {
    int rc = clients(argv[2], std::stol(argv[3]), std::stoi(argv[4]));
    std::fflush(stdout);
    _exit(rc);
  }
  // 200000 messages when no count is given.
  const long n = argc > 1 ? std::stol(argv[1]) : 200000;
  auto dir = std::filesystem::temp_directory_path() / ("broker_bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The pipe folder is restricted to its owner and named through HYA_PIPE_DIR before ipc::Listen
  // runs.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  setenv("HYA_PIPE_DIR", dir.c_str(), 1);

  std::map<std::string, std::shared_ptr<mqtt::Policy>> policies{
      {"pub", policy({}, {"#"})}, {"sub", policy({"#"}, {})}, {"store", policy({"#"}, {}, {"#"})}};
  mqtt::Server srv;
  srv.SetPolicy = [&](mqttio::Config& s, Stream&) -> Result<std::shared_ptr<mqtt::Policy>> { return policies.at(s.User); };
  srv.Log = [](std::string_view) {};
  srv.SetSessionByPolicy("store", *policies["store"]);
  auto l = ipc::Listen("bench");
  if (!l) return 1;
  const std::string path = (*l)->Addr().text;
  auto serving = asio::co_spawn(IoExecutor(), srv.Serve(*l), asio::use_future);
  auto exe = platform::ExecutablePath();

  std::printf("%-6s %10s %10s %10s %14s\n", "qos", "sent", "delivered", "dropped", "broker us/msg");
  // The meter is keyed by the subscriber's client id "sub", the same for both runs.
  const metric::Rate drops = mqtt::metersFor("sub").drop;
  for (int qos : {0, 1}) {
    const double before = cpuSeconds();
    const std::uint64_t droppedBefore = drops.Load();
    auto child = platform::Spawn(*exe, {"clients", path, std::to_string(n), std::to_string(qos)}, "", {});
    if (!child) return 1;
    ::close(child->in);
    std::string out;
    char buf[64];
    // Reads stdout to EOF before Wait, so the child cannot block on a full pipe.
    for (ssize_t r; (r = ::read(child->out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(r));
    auto st = platform::Wait(child->pid);
    const double cpu = cpuSeconds() - before;
    ::close(child->out);
    ::close(child->err);
    if (!st || st->code != 0) return 1;
    const long delivered = std::stol(out);
    // The meter's growth during this run gives this run's drops.
    const auto dropped = static_cast<long>(drops.Load() - droppedBefore);
    // CPU microseconds per delivered message, e.g. 0.4 s over 200000 deliveries gives 2.00.
    std::printf("%-6d %10ld %10ld %10ld %14.2f\n", qos, n, delivered, dropped, cpu * 1e6 / static_cast<double>(delivered));
  }
  std::printf("QoS 0 copies beyond the receiver's queue (its policy's ChanSize, %d) are dropped, not delivered.\n",
              policies["sub"]->ChanSize);
  (void)srv.Close();  // always succeeds
  // Gives the serving task up to 5 seconds to finish after Close.
  serving.wait_for(5s);
  std::filesystem::remove_all(dir);
  std::fflush(stdout);
  _exit(0);
}
