/*
 * Forwards MQTT messages between two clients, and dispatches received messages to handlers by
 * topic. Bridge::Serve puts a ServeMux on each client and registers one Republisher per rule. Each
 * Republisher expands the rule's format with the received topic and publishes through the other
 * client's publisher. Serve then runs the remote client in a task group and the local client
 * inline. ServeMux::ServeMQTT returns at once and runs the matching handlers on a task in its
 * group, where guarded catches and logs each handler's exception. When the local client ends, the
 * remote group is cancelled and both tables are closed, each wait bounded by kEndBound.
 */
#include "net/mqtt/bridge.hpp"

#include <exception>

namespace hya::mqtt {

namespace {

using namespace std::chrono_literals;

// How long the end of the bridge waits for each of its parts.
constexpr auto kEndBound = 2s;
// The longest report of a failed handler: the failure's text is the handler's.
constexpr std::size_t kMaxPanicLine = 64 * 1024;

}  // namespace

std::string expandTopic(std::string_view format, std::string_view topic) {
  std::string out;
  out.reserve(format.size() + topic.size());
  for (std::size_t i = 0; i < format.size(); ++i) {
    // Only the two characters "%t" are special. A lone '%' or any other "%x" is copied as it
    // stands, so "%c/%t" with topic y gives "%c/y".
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 't') {
      out += topic;
      // Skipping the 't' lets "%t%t" with topic x give "xx".
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

Task<> Republisher::ServeMQTT(Context ctx, mqttio::Text m) {
  std::string topic = expandTopic(Format, m.Topic);
  auto token = co_await Publisher->PublishText(std::move(topic), std::move(m.Body), m.QoS);
  // When Publish gives no token, nothing is awaited. Otherwise the handler waits on ctx for the
  // outcome and ignores it.
  if (token) (void)co_await token->Wait(ctx);  // the handler ends the same whatever the outcome
}

void ServeMux::Handle(const std::string& filter, HandlerPtr h) {
  // A '+' or '#' makes the filter a wildcard: it is compiled to a rule and kept at the same index
  // in p_ and h_ as its handler. Any other filter is an exact topic, and one topic may have
  // several handlers.
  if (filter.find_first_of("+#") != std::string::npos) {
    p_.push_back(compileRules({filter}).front());
    h_.push_back(std::move(h));
  } else {
    m_[filter].push_back(std::move(h));
  }
}

void ServeMux::HandleFunc(const std::string& filter, HandlerFunc::Func f) {
  Handle(filter, std::make_shared<HandlerFunc>(std::move(f)));
}

Task<> ServeMux::ServeMQTT(Context ctx, mqttio::Text m) {
  (void)tasks_.Spawn("mqtt dispatch", dispatch(shared_from_this(), std::move(ctx), std::move(m)));  // false: closed
  co_return;
}

Task<bool> ServeMux::Close(Clock::duration bound) {
  // Cancelling first stops new spawns before the bounded wait for the running tasks.
  tasks_.Cancel();
  return tasks_.Wait(bound);
}

namespace {

// One guarded handler call: a failure is reported and ends only this call.
Task<> guarded(const HandlerPtr& h, const Context& ctx, const mqttio::Text& m, const LogFunc& log) {
  std::string failure;
  try {
    co_await h->ServeMQTT(ctx, m);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty() && log) {
    std::string line = "mqtt: panic serving " + m.Topic + ": " + failure;
    // The line is capped at 64 KiB, because the failure text comes from the handler and can be any
    // length.
    if (line.size() > kMaxPanicLine) line.resize(kMaxPanicLine);
    log(line);
  }
}

}  // namespace

Task<> ServeMux::dispatch(std::shared_ptr<ServeMux> self, Context ctx, mqttio::Text m) {
  if (auto it = self->m_.find(m.Topic); it != self->m_.end())
    for (const auto& h : it->second) co_await guarded(h, ctx, m, self->Log);
  // When there are no wildcard rules, the topic is not split at all.
  if (self->p_.empty()) co_return;
  const Levels levels = SplitTopic(m.Topic);
  for (std::size_t i = 0; i < self->p_.size(); ++i)
    if (matches(self->p_[i], levels)) co_await guarded(self->h_[i], ctx, m, self->Log);
}

Task<Error> Bridge::Serve(Context ctx) {
  if (!Remote) co_return Error::New("bridge Remote client not set");
  if (!Local) co_return Error::New("bridge Local client not set");
  // Rules in either direction are enough.
  if (FromRemote.empty() && FromLocal.empty()) co_return Error::New("bridge rules not set");
  auto attach = [this](Client& from, Client& to, const std::vector<TopicRule>& rules) -> Error {
    if (!from.Handler) {
      auto mux = std::make_shared<ServeMux>();
      // A mux made here logs through the bridge's Log. A mux the caller already set keeps its own
      // Log.
      mux->Log = Log;
      from.Handler = std::move(mux);
    }
    auto* mux = dynamic_cast<ServeMux*>(from.Handler.get());
    if (!mux) return Error::New("bridge client handler is not a ServeMux");
    // A client without a publisher gets the same defaults that Client::Serve would give it: a
    // store size of 0 and a store TTL of 3.
    if (!to.Publisher) to.Publisher = std::make_shared<mqtt::Publisher>(0, 3);
    for (const auto& r : rules) mux->Handle(r.Filter, std::make_shared<Republisher>(to.Publisher, r.Format));
    return {};
  };
  // Remote is checked first, so its configuration error is the one returned when both sides are
  // wrong.
  if (Error e = attach(*Remote, *Local, FromRemote)) co_return e;
  if (Error e = attach(*Local, *Remote, FromLocal)) co_return e;
  TaskGroup remote(ctx);
  auto serveRemote = [](std::shared_ptr<Client> c, Context ctx) -> Task<> {
    (void)co_await c->Serve(ctx);  // the remote client's result is not collected: it ends with ctx
  };
  (void)remote.Spawn("bridge remote client", serveRemote(Remote, remote.Ctx()));
  // The local client's error is the bridge's result. For example, a local Dial failure comes back
  // as that failure.
  Error err = co_await Local->Serve(ctx);
  // The remote client is cancelled only after the local client returns, so the remote client lives
  // exactly as long as the local one.
  remote.Cancel();
  const bool ended = co_await remote.Wait(kEndBound);
  for (const auto& c : {Remote, Local}) {
    // The tables are closed after both clients have stopped, so no new message can spawn a
    // dispatch task during the wait.
    if (auto mux = std::dynamic_pointer_cast<ServeMux>(c->Handler)) (void)co_await mux->Close(kEndBound);
  }
  if (!ended && Log) Log("bridge: remote client still running");
  co_return err;
}

}  // namespace hya::mqtt
