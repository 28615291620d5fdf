// What an idle client costs a running hub: connects N MQTT clients (CONNECT,
// CONNACK, then nothing) over the hub's pipe and reports the growth of the
// hub's anonymous memory (RssAnon) and of its descriptor count, per client.
// Usage: idle_clients PID PIPE USER PASSWORD [N=1000] [ID_PREFIX=USER]
// (bench/idle_hub.sh starts a hub with a bench configuration and runs this).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "net/ipc/ipc.hpp"
#include "net/mqtt/mqttio/mqttio.hpp"

namespace {

using namespace hya;
using namespace std::chrono_literals;

// A field of /proc/PID/status, in kB; -1 when missing.
long StatusKb(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

long Descriptors(int pid) {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

struct Sample {
  long anon_kb, fds;
};

// The hub's figures once they stop moving (its tasks settle after the last CONNACK).
Sample Settled(int pid) {
  Sample s{StatusKb(pid, "RssAnon"), Descriptors(pid)};
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    Sample next{StatusKb(pid, "RssAnon"), Descriptors(pid)};
    if (next.anon_kb == s.anon_kb && next.fds == s.fds) break;
    s = next;
  }
  return s;
}

Task<Result<StreamPtr>> Connect(std::string pipe, std::string id, std::string user, std::string pass) {
  auto conn = co_await ipc::Dial(Context(), "unix", pipe);
  if (!conn) co_return conn;
  mqttio::Config settings{.Clean = true, .KeepAlive = 0, .ClientId = id, .User = user, .Password = pass};
  if (Error e = co_await mqttio::Connect(**conn, settings)) co_return std::unexpected(e);
  co_return conn;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: idle_clients PID PIPE USER PASSWORD [N] [ID_PREFIX]\n");
    return 2;
  }
  const int pid = std::stoi(argv[1]);
  const std::string pipe = argv[2], user = argv[3], pass = argv[4];
  const long n = argc > 5 ? std::stol(argv[5]) : 1000;
  const std::string prefix = argc > 6 ? argv[6] : user;

  // Our end of every connection is a descriptor too.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  const Sample before = Settled(pid);
  std::vector<StreamPtr> clients;
  clients.reserve(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) {
    auto c = RunSync(Connect(pipe, prefix + ":" + std::to_string(i), user, pass));
    if (!c) {
      std::fprintf(stderr, "client %ld: %s\n", i, c.error().Text().c_str());
      return 1;
    }
    clients.push_back(std::move(*c));
  }
  const Sample after = Settled(pid);
  const double count = static_cast<double>(n);
  std::printf("clients            %ld\n", n);
  std::printf("hub RssAnon        %ld kB -> %ld kB\n", before.anon_kb, after.anon_kb);
  std::printf("hub descriptors    %ld -> %ld\n", before.fds, after.fds);
  std::printf("per client         %.2f kB anonymous memory, %.3f descriptors\n",
              static_cast<double>(after.anon_kb - before.anon_kb) / count,
              static_cast<double>(after.fds - before.fds) / count);
  for (auto& c : clients) (void)c->Close();  // the hub sees each end; nothing to report
  std::fflush(stdout);
  _exit(0);
}
