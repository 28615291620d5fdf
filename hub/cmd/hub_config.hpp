// The hub configuration and its built-in default.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "encoding/json/reader.hpp"
#include "net/mqtt/bridge.hpp"
#include "net/mqtt/policy.hpp"

namespace hya::cmd {

// Holds the hub's named-pipe name, its bridge and its access policies by name, and gives the JSON
// reader each field's key through Fields.
struct HubConfig {
  std::string Addr;  // base name of the hub's named pipe
  std::shared_ptr<mqtt::Bridge> Bridge;
  std::map<std::string, std::shared_ptr<mqtt::Policy>> Policies;  // by policy name

  static constexpr auto Fields() {
    return std::tuple{json::F("Addr", &HubConfig::Addr), json::F("Bridge", &HubConfig::Bridge),
                      json::F("Policies", &HubConfig::Policies)};
  }
};

// The top level of the file, with the hub's settings under "Hub".
struct Config {
  HubConfig Hub;
  static constexpr auto Fields() { return std::tuple{json::F("Hub", &Config::Hub)}; }
};

// The default settings; the "bridge" policy's user "hub" makes the hub wait for the bridge before
// serving the named pipe, while "sim" and "hya" take their names as users.
inline constexpr std::string_view kBuiltinConfig = R"({
  "Hub": {
    "Addr": "hya-connect-hub",
    "Bridge": {
      "Remote": {"SubsQoS1": ["cmd/hyagent/%c/req/#"]},
      "FromLocal": [{"Filter": "ev/#", "Format": "$aws/rules/events_activity"}],
    },
    "Policies": {
      "bridge": {"User": "hub", "Publish": ["mt/hub/#", "cmd/hya/hb"],
                 "Receive": ["get/hub/#", "set/hub/#", "ev/#"], "Store": ["set/hub/#", "ev/#"]},
      "cli": {"User": "none", "Publish": ["get/hub/#"], "Receive": ["mt/#"]},
      "sim": {"Publish": ["ev/sys/kelp/#", "set/hub/#"], "Receive": ["mt/#"]},
      "hya": {"Publish": ["ev/hya/#", "ev/sys/#", "set/hub/#", "get/hub/#"], "Receive": ["cmd/hya/#", "mt/hub/bridge/#"]},
    },
  },
})";

// The in-process address of the broker.
inline constexpr std::string_view kLocalAddr = "pipe://hub";

}  // namespace hya::cmd
