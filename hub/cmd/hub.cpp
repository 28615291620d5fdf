#include <cstdio>

#include <boost/asio/post.hpp>

#include "admin/admin.hpp"
#include "async/task_group.hpp"
#include "cmd/auth.hpp"
#include "cmd/bridge_control.hpp"
#include "cmd/commands.hpp"
#include "cmd/config_warnings.hpp"
#include "cmd/hub_config.hpp"
#include "cmd/netsetup.hpp"
#include "encoding/config/load_file.hpp"
#include "metric/metric.hpp"
#include "net/ipc/ipc.hpp"
#include "net/mqtt/server.hpp"
#include "net/pipe/pipe.hpp"
#include "platform/fd.hpp"
#include "service/service.hpp"

namespace hya::cmd {

namespace {

using namespace std::chrono_literals;

// How long the end of the hub waits for its connections and tasks.
constexpr auto kEndBound = 2s;
// How long clients of the named pipe wait, at most, for the bridge's local
// client to be admitted before they are served.
constexpr auto kBridgeInBound = 2s;

// The start-up steps that may fail; each failure is reported as "exiting".
struct Prepared {
  admin::Heirloom heirloom;
  Config config;
  ListenerPtr named, local;
};

Result<Prepared> prepare(const main::Invocation& inv) {
  Prepared p;
  auto h = admin::Setup(inv.configPath, kBuiltinConfig);
  if (!h) return std::unexpected(h.error());
  p.heirloom = std::move(*h);
  if (Error e = config::LoadFile(p.heirloom.SecName, p.heirloom.ConfigSec, p.config)) return std::unexpected(e.Wrap("config"));
  for (const auto& line : UnknownMemberWarnings(p.heirloom)) service::Log("config: warning: {}", line);
  for (const auto& path : ipc::RemoveStale(p.config.Hub.Addr)) service::Log("hub: removed stale socket {}", path);
  auto named = ipc::Listen(p.config.Hub.Addr);
  if (!named) return std::unexpected(named.error());
  p.named = *named;
  if (Error e = NetSetup(p.heirloom)) {
    (void)p.named->Close();  // the start-up error is the one to report
    return std::unexpected(e.Wrap("boot"));
  }
  auto local = pipe::Default()->Listen(std::string(kLocalAddr));
  if (!local) {
    (void)p.named->Close();  // the start-up error is the one to report
    return std::unexpected(local.error());
  }
  p.local = *local;
  return p;
}

// Passwords for every policy user, announced to the runner (except for "hub").
Result<std::map<std::string, std::string>> registerPolicies(HubConfig& hub, mqtt::Server& srv, const Address& pipeAddr) {
  std::map<std::string, std::string> passwords{{std::string(kAnonymousUser), AnonymousPassword()}};
  for (auto& [name, policy] : hub.Policies) {
    if (!policy) policy = std::make_shared<mqtt::Policy>();
    config::Normalize(*policy);
    srv.SetSessionByPolicy(name, *policy);
    if (policy->User.empty()) policy->User = name;
    if (passwords.contains(policy->User)) continue;
    auto pass = NewPassword();
    if (!pass) return std::unexpected(pass.error());
    passwords[policy->User] = *pass;
    if (policy->User == "hub") continue;
    // A runner that cannot hear the record has gone; the hub then ends with its input.
    (void)service::Send({.Topic = "auth/mqtt",
                   .Name = policy->User.substr(0, policy->User.find('.')),
                   .Network = pipeAddr.network,
                   .Addr = pipeAddr.text,
                   .User = policy->User,
                   .Pass = *pass});
  }
  return passwords;
}

}  // namespace

Task<Error> Hub(Context ctx, CancelFunc cancel, main::Invocation inv) {
  auto prepared = prepare(inv);
  if (!prepared) {
    (void)service::Exiting();  // the start-up error is what the runner needs to hear
    co_return prepared.error();
  }
  auto& p = *prepared;
  if (Error e = platform::RaiseOpenFileLimit()) service::Log("hub: {} (clients are limited to the soft limit)", e);
  // A hub whose runner no longer reads serves all the same: its input ending stops it.
  (void)service::Running();

  auto srv = std::make_shared<mqtt::Server>();
  srv->Log = [](std::string_view line) { service::Default().LogLine(line); };
  auto passwords = registerPolicies(p.config.Hub, *srv, p.named->Addr());
  if (!passwords) {
    (void)p.named->Close();
    (void)p.local->Close();
    (void)service::Exiting();
    co_return passwords.error();
  }
  // The named pipe is served once the bridge's local client is in: an event
  // published before would find no receiver that stores it, and would be
  // acknowledged and lost. Without a bridge policy (no user "hub") nothing waits.
  const bool bridged = passwords->contains("hub");
  auto [bridgeIn, bridgeAdmitted] = WithTimeout(ctx, bridged ? kBridgeInBound : Clock::duration::zero());
  srv->SetPolicy = [auth = Authenticator(*passwords, p.config.Hub.Policies), bridgeAdmitted](mqttio::Config& s, Stream&) {
    auto policy = auth(s);
    // Called under the server's client lock, so the client is in the table before
    // any other client can be admitted; the wait ends outside that lock.
    if (policy && s.ClientId == kBridgeClientId && s.User == "hub") asio::post(IoExecutor(), bridgeAdmitted);
    return policy;
  };

  TaskGroup tasks(ctx);  // the hub's cancellation ends them too
  auto serveLocal = [](std::shared_ptr<mqtt::Server> srv, ListenerPtr l) -> Task<> {
    if (Error e = co_await srv->Serve(l)) service::Log("hub: {}: {}", l->Addr().text, e);
  };
  (void)tasks.Spawn("local listener", serveLocal(srv, p.local));
  // The runner's records are read with blocking reads, on a thread of their own.
  (void)tasks.Thread("runner records", [srv] {
    if (Error e = service::Serve(); e && !e.Is(ErrCanceled) && !e.Is(ErrEof)) service::Log("hub: records: {}", e);
    (void)srv->Close();
  });
  auto onCancel = ctx.OnDone([srv](Error) { (void)srv->Close(); });

  auto password = [&](const std::string& user) {
    auto it = passwords->find(user);
    return it == passwords->end() ? std::string() : it->second;
  };
  const Address named = p.named->Addr();
  BridgeControl::Start(tasks, tasks.Ctx(), cancel,
                       {.bridge = p.config.Hub.Bridge,
                        .localAddr = std::string(kLocalAddr),
                        .hubPassword = password("hub"),
                        .rootCAs = p.heirloom.RootCAs,
                        .replay = {.Topic = "auth/mqtt",
                                   .Name = "hya",
                                   .Network = named.network,
                                   .Addr = named.text,
                                   .User = "hya",
                                   .Pass = password("hya")}});

  (void)co_await Select(Done(bridgeIn));
  if (bridged && bridgeIn.Err().Is(ErrDeadlineExceeded) && !ctx.IsDone())
    service::Log("hub: the bridge's local client is not in after {}s; serving clients without it",
                 std::chrono::duration_cast<std::chrono::seconds>(kBridgeInBound).count());
  Error err = co_await srv->Serve(p.named);
  (void)srv->Close();
  (void)p.local->Close();
  (void)p.named->Close();  // serving may have ended by an accept error, with the listener open
  service::Default().StopServing();
  tasks.Cancel();
  const auto deadline = Clock::now() + kEndBound;
  const bool ended = co_await srv->Wait(kEndBound) && co_await tasks.Wait(deadline - Clock::now());
  if (!ended) service::Log("hub: still running at the end: {} {}", srv->Running(), tasks.Describe());
  (void)service::Exiting();
  service::Default().Finish(metric::Default().Write());
  co_return err;
}

}  // namespace hya::cmd
