/*
 * Opens outgoing TCP connections. Resolve turns "host:port" into endpoints, skipping the resolver
 * when given a literal IP and a numeric port. DialTCP splits those endpoints by address family and
 * connects either one after another or through a two-branch race. Each lookup and connect runs on
 * a fresh strand, and context cancellation is posted onto that strand so that it reaches the Asio
 * object there. A connected socket leaves as a raw descriptor in Connected, which DialTCP hands to
 * AdoptSocket. A separate timeout context ends the dial like ctx, but turns the error into an "i/o
 * timeout".
 */
#include "net/dial/tcp.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/queue.hpp"
#include "async/socket_stream.hpp"
#include "async/task_group.hpp"

namespace hya::dial {

using asio::ip::tcp;
using boost::system::error_code;

bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  if (address.starts_with('[')) {
    auto close = address.find(']');
    // A bracketed host needs "]:" right after the bracket: "[::1]:80" gives close 4, host "::1"
    // and port "80", while "[::1]" and "[::1]80" fail. An empty port after the colon is accepted
    // here.
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    return true;
  }
  // Without brackets the last colon splits, so "broker.local:8883" gives host "broker.local" and
  // port "8883"; a missing colon is the only failure.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  return true;
}

std::string EndpointText(const tcp::endpoint& ep) {
  std::ostringstream s;
  // The endpoint's stream output brackets IPv6 hosts.
  s << ep;
  return s.str();
}

namespace {

// Runs op on a new strand, where a cancellation posted from another thread
// can touch op's Asio objects safely.
template <class T>
Task<T> onStrand(asio::any_io_executor strand, Task<T> op) {
  // co_spawn runs op on the strand, and this coroutine resumes with op's result once it has
  // finished.
  co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
}

Task<Result<std::vector<tcp::endpoint>>> resolveOn(Context ctx, asio::any_io_executor strand, std::string host,
                                                    std::string port, bool passive) {
  // Shared so that the cancellation lambda keeps the resolver alive until its posted cancel has
  // run on the strand.
  auto resolver = std::make_shared<tcp::resolver>(strand);
  auto sub = ctx.OnDone([resolver, strand](Error) { asio::post(strand, [resolver] { resolver->cancel(); }); });
  auto flags = passive ? tcp::resolver::passive : tcp::resolver::flags();
  auto [ec, results] = co_await resolver->async_resolve(host, port, flags, asio::as_tuple(asio::use_awaitable));
  // An abort counts as cancellation only when ctx has ended; any other abort reports Asio's own
  // message.
  if (ec == asio::error::operation_aborted && ctx.IsDone())
    co_return std::unexpected(Error::New(fmt::format("lookup {}: operation was canceled", host), ErrLookup));
  if (ec) co_return std::unexpected(Error::New(fmt::format("lookup {}: {}", host, ec.message()), ErrLookup));
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  // An empty result list becomes an error, so a successful result always holds at least one
  // endpoint.
  if (out.empty()) co_return std::unexpected(Error::New(fmt::format("lookup {}: no such host", host), ErrLookup));
  co_return out;
}

// The setsockopt result is discarded, so an option the platform refuses does not fail the dial.
void setOption(int fd, int level, int name, int value) { (void)::setsockopt(fd, level, name, &value, sizeof value); }

struct Connected {
  int fd = -1;
  Address local, remote;
};

Task<Result<Connected>> connectOn(Context ctx, asio::any_io_executor strand, tcp::endpoint ep, TcpOptions o) {
  // Shared with the cancellation lambda, which may run after this coroutine has moved on.
  auto sock = std::make_shared<tcp::socket>(strand);
  error_code ec;
  auto fail = [&](std::string_view what, const error_code& e) {
    return std::unexpected(Error::New(fmt::format("dial tcp {}: {}: {}", EndpointText(ep), what, e.message())));
  };
  if (sock->open(ep.protocol(), ec); ec) co_return fail("socket", ec);
  const int fd = sock->native_handle();
  setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  if (o.keepAlive > std::chrono::nanoseconds::zero()) {
    // Whole seconds, rounded up, at least one.
    int secs = static_cast<int>((o.keepAlive + std::chrono::seconds(1) - std::chrono::nanoseconds(1)) / std::chrono::seconds(1));
    // For example, keepAlive 1500ms gives (1500ms + 1s - 1ns) / 1s = 2, and 15s stays 15; the one
    // value sets both the idle time and the probe interval.
    setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, secs);
    setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, secs);
  }
  if (o.local) {
    // A local address without a host binds the port on the target's own family.
    tcp::endpoint local = *o.local;
    if (local.address().is_unspecified() && local.protocol() != ep.protocol())
      local = ep.protocol() == tcp::v4() ? tcp::endpoint(asio::ip::address_v4::any(), local.port())
                                         : tcp::endpoint(asio::ip::address_v6::any(), local.port());
    if (sock->bind(local, ec); ec) co_return fail("bind", ec);
  }
  // The cancellation runs on this strand, so after the connect has started.
  auto sub = ctx.OnDone([sock, strand](Error) {
    // The posted cancel holds the socket by shared pointer, so it still finds a live socket when
    // it runs late; its error is ignored.
    asio::post(strand, [sock] {
      error_code ignored;
      sock->cancel(ignored);
    });
  });
  auto [cec] = co_await sock->async_connect(ep, asio::as_tuple(asio::use_awaitable));
  // Ends the subscription before the socket is released, so ctx ending later no longer reaches it.
  sub.Reset();
  if (cec == asio::error::operation_aborted && ctx.IsDone())
    co_return std::unexpected(Error::New(fmt::format("dial tcp {}: operation was canceled", EndpointText(ep))));
  if (cec) co_return fail("connect", cec);
  Connected out;
  auto local = sock->local_endpoint(ec);
  // A local endpoint that cannot be read leaves the local address text empty instead of failing
  // the dial.
  out.local = {"tcp", ec ? std::string() : EndpointText(local)};
  out.remote = {"tcp", EndpointText(ep)};
  // After release the socket object no longer owns the descriptor; from here on out.fd must be
  // closed by whoever receives it.
  out.fd = sock->release(ec);
  if (ec) co_return fail("release", ec);
  ::fcntl(out.fd, F_SETFL, ::fcntl(out.fd, F_GETFL) | O_NONBLOCK);
  co_return out;
}

// Tries each address in turn; the first error when none connects.
Task<Result<Connected>> connectSerial(Context ctx, std::vector<tcp::endpoint> eps, TcpOptions o) {
  // Stays empty until an endpoint fails; only the first failure is kept.
  Error first;
  for (const auto& ep : eps) {
    if (ctx.IsDone()) break;
    // Every attempt gets a strand of its own, which connectOn uses both for its socket and for
    // posting the cancel.
    auto strand = asio::make_strand(IoExecutor());
    auto r = co_await onStrand(strand, connectOn(ctx, strand, ep, o));
    if (r) co_return r;
    if (!first) first = r.error();
  }
  // Reached without an error when ctx ended before the first attempt, or when eps was empty.
  if (!first) first = Error::New("dial tcp: operation was canceled");
  co_return std::unexpected(first);
}

struct Outcome {
  bool primary = true;
  // branch always fills conn before sending, so this empty error is never received.
  Result<Connected> conn = std::unexpected(Error());
};
using Outcomes = Queue<Outcome>;

// Runs one family's serial dial and reports it into q; the primary flag lets connectParallel rank
// the errors.
Task<> branch(Context ctx, std::vector<tcp::endpoint> eps, TcpOptions o, bool primary, std::shared_ptr<Outcomes> q) {
  Outcome out{primary, co_await connectSerial(ctx, std::move(eps), o)};
  if (!q->TrySend(out) && out.conn) ::close(out.conn->fd);  // room for both: cannot happen
}

// The dual-stack race: the first connection wins; the loser is ended and joined.
Task<Result<Connected>> connectParallel(Context ctx, std::vector<tcp::endpoint> primaries,
                                        std::vector<tcp::endpoint> fallbacks, TcpOptions o) {
  // Capacity 2 gives one slot per branch, so TrySend in branch finds room even when nobody
  // receives any more.
  auto q = std::make_shared<Outcomes>(2);
  TaskGroup g(ctx);
  g.Spawn("tcp dial primary", branch(g.Ctx(), std::move(primaries), o, true, q));
  bool fallbackStarted = false;
  // The number of spawned branches whose outcome has not been received yet.
  int pending = 1;
  std::optional<Result<Connected>> won;
  Error firstErr;
  const auto fallbackAt = Clock::now() + o.fallbackDelay;
  // If Spawn fails, pending stays as it was, so with fallbackStarted set the loop ends once the
  // primary has reported.
  auto startFallback = [&] {
    fallbackStarted = true;
    if (g.Spawn("tcp dial fallback", branch(g.Ctx(), fallbacks, o, false, q))) ++pending;
  };
  // Ends when a connection wins, when ctx ends, or when every spawned branch has reported after
  // the fallback was started.
  while (!won && (pending > 0 || !fallbackStarted)) {
    // The primary failed before the fallback delay passed, so the fallback starts at once instead
    // of waiting.
    if (pending == 0) {
      startFallback();
      continue;
    }
    std::optional<Outcome> got;
    if (!fallbackStarted) {
      // Index 0 is an outcome, 1 the fallback delay passing, and 2 ctx ending.
      auto r = co_await Select(Recv(*q), At(fallbackAt), Done(ctx));
      if (r.index() == 1) {
        startFallback();
        continue;
      }
      if (r.index() == 2) break;
      got = std::move(std::get<0>(r));
    } else {
      auto r = co_await Select(Recv(*q), Done(ctx));
      if (r.index() == 1) break;
      got = std::move(std::get<0>(r));
    }
    --pending;
    // A primary's error replaces any earlier one, while a fallback's error is kept only if none
    // came before: if the fallback fails and then the primary fails, the primary's error is
    // reported.
    if (got->conn) {
      won = std::move(got->conn);
    } else if (!firstErr || got->primary) {
      firstErr = got->conn.error();
    }
  }
  // Cancels the losing branch (or both, when ctx ended) and waits up to ten seconds for them to
  // finish.
  g.Cancel();
  (void)co_await g.Wait(std::chrono::seconds(10));
  // A branch may have connected after the winner or after the loop broke; its descriptor is closed
  // here so it does not stay open.
  while (auto late = q->TryReceive()) {
    if (late->conn) ::close(late->conn->fd);
  }
  if (won) co_return std::move(*won);
  // Reached when ctx ended before any branch reported.
  if (!firstErr) firstErr = Error::New("dial tcp: operation was canceled");
  co_return std::unexpected(firstErr);
}

}  // namespace

Task<Result<std::vector<tcp::endpoint>>> Resolve(Context ctx, std::string address, bool passive) {
  std::string host, port;
  if (!SplitHostPort(address, host, port))
    co_return std::unexpected(Error::New(fmt::format("address {}: missing port in address", address), ErrLookup));
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  unsigned n = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (!ec && perr == std::errc() && end == port.data() + port.size() && !port.empty() && n <= 0xFFFF)
    co_return std::vector<tcp::endpoint>{tcp::endpoint(ip, static_cast<unsigned short>(n))};
  auto strand = asio::make_strand(IoExecutor());
  co_return co_await onStrand(strand, resolveOn(ctx, strand, host, port, passive));
}

Task<Result<StreamPtr>> DialTCP(Context ctx, Context timeout, std::string address, TcpOptions o) {
  // inner ends with ctx, with the timeout (through expire) or with cancel when the dial is over.
  auto [inner, cancel] = WithCancel(ctx);
  auto expire = timeout.OnDone([cancel](Error) { cancel(); });
  // Rewrites an error as a time-out only when the timeout ended and ctx did not; lookup failures
  // keep ErrLookup, and all others become ErrTimeout.
  auto aborted = [&](Error e) -> Error {
    if (!timeout.IsDone() || ctx.IsDone()) return e;
    const bool lookup = e.Is(ErrLookup);
    auto text = lookup ? fmt::format("dial tcp: lookup {}: i/o timeout", address)
                       : fmt::format("dial tcp {}: i/o timeout", address);
    return lookup ? Error::New(text, ErrLookup) : Error::New(text, ErrTimeout);
  };

  auto eps = co_await Resolve(inner, address);
  if (!eps) co_return std::unexpected(aborted(Error::New("dial tcp: " + eps.error().Text(), ErrLookup)));
  // A specific local address narrows the targets to its own family; when none remain, the dial
  // fails without trying.
  if (o.local && !o.local->address().is_unspecified()) {
    std::erase_if(*eps, [&](const tcp::endpoint& ep) { return ep.protocol() != o.local->protocol(); });
    if (eps->empty())
      co_return std::unexpected(Error::New(fmt::format("dial tcp {}: no suitable address found", address)));
  }
  std::vector<tcp::endpoint> primaries, fallbacks;
  // Primaries are the family of the first resolved endpoint: [v6a, v4a, v6b] gives primaries v6a
  // and v6b, and fallback v4a.
  for (const auto& ep : *eps) (ep.protocol() == eps->front().protocol() ? primaries : fallbacks).push_back(ep);

  Result<Connected> c = std::unexpected(Error());
  // A single family needs no race.
  if (fallbacks.empty()) {
    c = co_await connectSerial(inner, primaries, o);
  } else {
    c = co_await connectParallel(inner, primaries, fallbacks, o);
  }
  // Ends inner once the dial is over, whether it succeeded or not.
  cancel();
  if (!c) co_return std::unexpected(aborted(c.error()));
  co_return AdoptSocket(c->fd, c->local, c->remote);
}

}  // namespace hya::dial
