// Access policies of the broker and the topic rules they are made of.
//
// A filter matches a topic level by level: equal text, "+" for exactly one
// level (which may be empty), "#" for one or more remaining levels (also in the
// middle of a filter). "a/#" does not match "a"; "$" topics are not special.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "encoding/config/duration.hpp"
#include "encoding/json/reader.hpp"

namespace hya::mqtt {

struct Policy {
  std::string User;                // the user name a client presents to get this policy
  config::Duration IdleTimeout;    // zero: no limit
  int ChanSize = 0;                // capacity of the client's queues, raised to StoreSize
  std::vector<std::string> Receive;
  std::vector<std::string> Publish;
  std::vector<std::string> Store;  // received QoS 1 topics kept until acknowledged
  int StoreSize = 0;
  int StoreTTL = 0;

  // The bounds: a store holds at most as many messages as there are packet
  // ids (16 bits); a queue at most a million (its bytes are bounded apart); a
  // negative count or duration means nothing.
  static constexpr auto Fields() {
    return std::tuple{json::F("User", &Policy::User),
                      json::F("IdleTimeout", &Policy::IdleTimeout).Min("0"),
                      json::F("ChanSize", &Policy::ChanSize).Default("100").Min("0").Max("1000000"),
                      json::F("Receive", &Policy::Receive),
                      json::F("Publish", &Policy::Publish),
                      json::F("Store", &Policy::Store),
                      json::F("StoreSize", &Policy::StoreSize).Default("100").Min("0").Max("65535"),
                      json::F("StoreTTL", &Policy::StoreTTL).Default("3").Min("0").Max("65535")};
  }
};

// A filter split into its levels.
using Rule = std::vector<std::string>;
// A topic split into its levels; views into the topic text.
using Levels = std::vector<std::string_view>;

// Splits at every "/": "" is one empty level, "a//b" three levels.
Levels SplitTopic(std::string_view topic);

std::vector<Rule> compileRules(const std::vector<std::string>& filters);
bool matches(const Rule& filter, const Levels& topic);
bool checkList(const Levels& topic, const std::vector<Rule>& rules);
bool matchString(const Rule& filter, std::string_view topic);

}  // namespace hya::mqtt
