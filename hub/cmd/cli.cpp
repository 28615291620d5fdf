#include <cstdio>
#include <string>

#include "admin/admin.hpp"
#include "async/task_group.hpp"
#include "cmd/auth.hpp"
#include "cmd/commands.hpp"
#include "cmd/config_warnings.hpp"
#include "cmd/hub_config.hpp"
#include "encoding/config/load_file.hpp"
#include "net/ipc/ipc.hpp"
#include "net/mqtt/client.hpp"
#include "platform/fd.hpp"

namespace hya::cmd {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxLine = 65536;

void writeErr(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// Publishes one input line as QoS 0: the text up to the first blank is the
// topic, the rest the body.
void publishLine(mqtt::Publisher& pub, std::string line) {
  if (line.size() > kMaxLine) line.resize(kMaxLine);
  const auto blank = line.find(' ');
  std::string topic = line.substr(0, blank);
  std::string body = blank == std::string::npos ? "" : line.substr(blank + 1);
  // A QoS 0 message has nothing to wait for; offline, it is lost like any QoS 0 message.
  (void)RunSync(pub.Publish(0, std::move(topic), mqttio::Bytes(std::move(body))));
}

// Reads standard input line by line and publishes each line, until the input
// ends or stop is signalled.
void publishLines(std::shared_ptr<mqtt::Publisher> pub, const platform::Interrupt& stop) {
  std::string pending;
  char chunk[4096];
  writeErr("> ");
  for (;;) {
    auto n = platform::Read(0, chunk, sizeof chunk, &stop);
    if (!n || *n == 0) return;
    pending.append(chunk, *n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      publishLine(*pub, pending.substr(start, nl - start));
      writeErr("> ");
    }
    pending.erase(0, start);
  }
}

}  // namespace

Task<Error> Cli(Context ctx, CancelFunc, main::Invocation inv) {
  auto h = admin::Setup(inv.configPath, kBuiltinConfig);
  if (!h) co_return Error::New("setup: " + h.error().Text() + "\n");
  Config cfg;
  if (Error e = config::LoadFile(h->SecName, h->ConfigSec, cfg)) co_return e;
  for (const auto& line : UnknownMemberWarnings(*h)) writeErr("config: warning: " + line + "\n");

  auto client = std::make_shared<mqtt::Client>();
  client->Publisher = std::make_shared<mqtt::Publisher>(0, 3);
  client->Dial = [addr = cfg.Hub.Addr](Context ctx) -> Task<Result<StreamPtr>> {
    auto conn = co_await ipc::Dial(ctx, "unix", addr);
    if (!conn) co_return std::unexpected(conn.error());
    mqttio::Config settings{.Clean = false, .KeepAlive = 0, .ClientId = "cli",
                            .User = std::string(kAnonymousUser), .Password = AnonymousPassword()};
    if (Error e = co_await mqttio::Connect(**conn, settings)) {
      (void)(*conn)->Close();  // the handshake's error is the one to report
      co_return std::unexpected(e);
    }
    co_return std::make_shared<mqttio::Conn>(*conn, settings);
  };
  client->Handler = std::make_shared<mqtt::HandlerFunc>([](Context, mqttio::Text m) -> Task<> {
    writeErr("\nTopic:  " + m.Topic + "\nBody:  " + std::string(m.Body.View()) + "\n> ");
    co_return;
  });
  platform::Interrupt stop;
  TaskGroup input;
  (void)input.Thread("input lines", [pub = client->Publisher, &stop] { publishLines(pub, stop); });
  Error err = co_await client->Serve(ctx);
  stop.Signal();
  if (!co_await input.Wait(2s)) writeErr("cli: input still being read\n");
  co_return err;
}

}  // namespace hya::cmd
