// The bridge between two MQTT clients: what one receives is matched against
// topic rules and republished through the other's publisher. ServeMux is the
// dispatch table from topic filters to handlers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "async/task_group.hpp"
#include "net/mqtt/client.hpp"
#include "net/mqtt/policy.hpp"

namespace hya::mqtt {

struct TopicRule {
  std::string Filter;
  std::string Format;  // every "%t" is replaced by the received topic
  static constexpr auto Fields() {
    return std::tuple{json::F("Filter", &TopicRule::Filter), json::F("Format", &TopicRule::Format)};
  }
};

// Forwards a message through Publisher under Format.
class Republisher final : public Handler {
 public:
  Republisher(std::shared_ptr<mqtt::Publisher> p, std::string format) : Publisher(std::move(p)), Format(std::move(format)) {}
  Task<> ServeMQTT(Context ctx, mqttio::Text m) override;

  std::shared_ptr<mqtt::Publisher> Publisher;
  std::string Format;
};

// Handlers by topic: exact topics first, in registration order, then the
// wildcard filters in registration order. Registrations come before serving;
// serving only reads the table. Each message is dispatched on a task of its
// own, in the table's group; Close ends the group and waits for its tasks.
class ServeMux final : public Handler, public std::enable_shared_from_this<ServeMux> {
 public:
  void Handle(const std::string& filter, HandlerPtr h);
  void HandleFunc(const std::string& filter, HandlerFunc::Func f);
  // A message that arrives after Close is dropped.
  Task<> ServeMQTT(Context ctx, mqttio::Text m) override;
  // Cancels the dispatch tasks' group and waits for them, at most bound; true when all ended.
  Task<bool> Close(Clock::duration bound);

  // Where a handler that failed is reported, one line each; empty: nowhere.
  LogFunc Log;

 private:
  static Task<> dispatch(std::shared_ptr<ServeMux> self, Context ctx, mqttio::Text m);
  TaskGroup tasks_;
  std::map<std::string, std::vector<HandlerPtr>, std::less<>> m_;
  std::vector<Rule> p_;
  std::vector<HandlerPtr> h_;
};

struct Bridge {
  std::shared_ptr<Client> Remote;
  std::shared_ptr<Client> Local;
  std::vector<TopicRule> FromRemote;
  std::vector<TopicRule> FromLocal;
  // Diagnostic lines, also for the dispatch tables Serve makes; empty: nowhere.
  LogFunc Log;

  static constexpr auto Fields() {
    return std::tuple{json::F("Remote", &Bridge::Remote), json::F("Local", &Bridge::Local),
                      json::F("FromRemote", &Bridge::FromRemote), json::F("FromLocal", &Bridge::FromLocal)};
  }

  // Registers the rules on the clients' dispatch tables, runs the remote client
  // on a task of its own and the local client here. Returns once both clients
  // and their dispatch tasks have ended.
  Task<Error> Serve(Context ctx);
};

// Format with every "%t" replaced by topic.
std::string expandTopic(std::string_view format, std::string_view topic);

}  // namespace hya::mqtt
