// mqttload: an MQTT 3.1.1 load generator over a Unix socket that checks every
// delivery (nothing lost, repeated at QoS 0, reordered or damaged). `--help` lists the options.
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "client.hpp"
#include "options.hpp"
#include "report.hpp"

using namespace mqttload;

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  Options o;
  try {
    o = ParseOptions(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "mqttload: %s\n%s", e.what(), kUsage);
    return 2;
  }
  const auto run = static_cast<std::uint32_t>(std::random_device{}());

  std::vector<std::unique_ptr<Client>> clients;
  if (o.probe) {
    clients.push_back(std::make_unique<Client>(o, Role{}, ClientId(o.pubId, 0), o.pubUser, o.pubPass, run));
  } else {
    for (int i = 0; i < o.subs; ++i)
      clients.push_back(std::make_unique<Client>(o, Role{std::nullopt, true, o.qos}, ClientId(o.subId, i), o.subUser,
                                                 o.subPass, run));
    // An echoing publisher subscribes at QoS 0: it is there to carry the load, not to acknowledge.
    for (int i = 0; i < o.pubs; ++i)
      clients.push_back(std::make_unique<Client>(o, Role{static_cast<std::uint32_t>(i), o.echo, 0},
                                                 ClientId(o.pubId, i), o.pubUser, o.pubPass, run));
  }
  for (auto& c : clients) {
    if (!c->Connect()) {
      std::printf("ok=0 error=%s\n", c->Error().c_str());
      return 1;
    }
  }
  if (o.probe) {
    clients.front()->Disconnect();
    std::printf("ok=1 error=\n");
    return 0;
  }

  std::atomic<bool> abort{false};
  const std::int64_t startNs = MonotonicNs();
  const std::int64_t hardDeadlineNs = startNs + static_cast<std::int64_t>(o.timeout * 1e9);
  {
    std::vector<std::jthread> threads;
    for (auto& c : clients) threads.emplace_back([&, c = c.get()] { c->Run(startNs, hardDeadlineNs, abort); });
  }
  for (auto& c : clients) c->Disconnect();
  return Report(o, clients, startNs);
}
