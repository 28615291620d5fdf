// Idle clients for the bench's "crowd" scenario: connects N MQTT clients to a
// broker's Unix socket (CONNECT, CONNACK, and a SUBSCRIBE to TOPIC when one is
// given), prints "ready N" and holds them, reading nothing, until its standard
// input ends or it is sent SIGTERM; then it closes them and exits.
// Usage: crowd_clients SOCKET USER PASSWORD N ID_PREFIX [TOPIC]
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "net/ipc/ipc.hpp"
#include "net/mqtt/mqttio/mqttio.hpp"

namespace {

using namespace hya;

Task<Result<StreamPtr>> Connect(std::string socket, std::string id, std::string user, std::string pass, std::string topic) {
  auto conn = co_await ipc::Dial(Context(), "unix", socket);
  if (!conn) co_return conn;
  mqttio::Config settings{.Clean = true, .KeepAlive = 0, .ClientId = id, .User = user, .Password = pass};
  if (Error e = co_await mqttio::Connect(**conn, settings)) co_return std::unexpected(e);
  if (topic.empty()) co_return conn;
  mqttio::Encoder enc(**conn);
  std::vector<std::string> filters{topic};  // named: g++ 12 mishandles braced temporaries in co_await
  if (Error e = co_await enc.Subscribe(1, 0, std::move(filters))) co_return std::unexpected(e);
  mqttio::Decoder dec(**conn);
  auto ack = co_await dec.Decode();
  if (!ack) co_return std::unexpected(ack.error());
  if (ack->Type != mqttio::SUBACK) co_return std::unexpected(Error::New("crowd: expected a SUBACK"));
  co_return conn;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: crowd_clients SOCKET USER PASSWORD N ID_PREFIX [TOPIC]\n");
    return 2;
  }
  const std::string socket = argv[1], user = argv[2], pass = argv[3], prefix = argv[5];
  const long n = std::stol(argv[4]);
  const std::string topic = argc > 6 ? argv[6] : "";

  // Our end of every connection is a descriptor.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  // SIGTERM ends the wait on standard input below, as its end does: no restart.
  struct sigaction term {};
  term.sa_handler = [](int) {};
  sigaction(SIGTERM, &term, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<StreamPtr> clients;
  clients.reserve(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) {
    auto c = RunSync(Connect(socket, prefix + std::to_string(i), user, pass, topic));
    if (!c) {
      std::fprintf(stderr, "crowd_clients: client %ld: %s\n", i, c.error().Text().c_str());
      return 1;
    }
    clients.push_back(std::move(*c));
  }
  std::printf("ready %ld\n", n);
  std::fflush(stdout);
  char b;
  while (read(STDIN_FILENO, &b, 1) > 0) {
  }
  for (auto& c : clients) (void)c->Close();
  std::fflush(stdout);
  _exit(0);
}
