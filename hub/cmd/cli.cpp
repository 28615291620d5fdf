#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "admin/admin.hpp"
#include "cmd/auth.hpp"
#include "cmd/commands.hpp"
#include "cmd/hub_config.hpp"
#include "encoding/config/config.hpp"
#include "net/ipc/ipc.hpp"
#include "net/mqtt/client.hpp"

namespace hya::cmd {

namespace {

constexpr std::size_t kMaxLine = 65536;

void writeErr(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// Reads lines from standard input and publishes each as QoS 0: the text up to
// the first blank is the topic, the rest the body.
void publishLines(std::shared_ptr<mqtt::Publisher> pub) {
  std::string line;
  for (;;) {
    writeErr("> ");
    if (!std::getline(std::cin, line)) return;
    if (line.size() > kMaxLine) line.resize(kMaxLine);
    const auto blank = line.find(' ');
    std::string topic = line.substr(0, blank);
    std::string body = blank == std::string::npos ? "" : line.substr(blank + 1);
    RunSync(pub->Publish(0, std::move(topic), mqttio::Bytes(std::move(body))));
  }
}

}  // namespace

Task<Error> Cli(Context ctx, CancelFunc, main::Invocation inv) {
  auto h = admin::Setup(inv.configPath, kBuiltinConfig);
  if (!h) co_return Error::New("setup: " + h.error().Text() + "\n");
  Config cfg;
  if (Error e = config::Load(h->ConfigSec, cfg)) co_return e;

  auto client = std::make_shared<mqtt::Client>();
  client->Publisher = std::make_shared<mqtt::Publisher>(0, 3);
  client->Dial = [addr = cfg.Hub.Addr](Context ctx) -> Task<Result<StreamPtr>> {
    auto conn = co_await ipc::Dial(ctx, "unix", addr);
    if (!conn) co_return std::unexpected(conn.error());
    mqttio::Config settings{.Clean = false, .KeepAlive = 0, .ClientId = "cli",
                            .User = std::string(kAnonymousUser), .Password = AnonymousPassword()};
    if (Error e = co_await mqttio::Connect(**conn, settings)) {
      (*conn)->Close();
      co_return std::unexpected(e);
    }
    co_return std::make_shared<mqttio::Conn>(*conn, settings);
  };
  client->Handler = std::make_shared<mqtt::HandlerFunc>([](Context, mqttio::Text m) -> Task<> {
    writeErr("\nTopic:  " + m.Topic + "\nBody:  " + std::string(m.Body.View()) + "\n> ");
    co_return;
  });
  std::thread(publishLines, client->Publisher).detach();
  co_return co_await client->Serve(ctx);
}

}  // namespace hya::cmd
