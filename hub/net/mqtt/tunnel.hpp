// Tunnels: two admitted clients joined into one raw byte stream. The creator
// connects with the will topic "$hub/tunnel/create", the connector with
// "$hub/tunnel/connect"; both name the same token in their will message.
#pragma once

#include <string>
#include <tuple>
#include <utility>

#include "async/stream.hpp"
#include "encoding/json/reader.hpp"
#include "net/mqtt/mqttio/mqttio.hpp"

namespace hya::mqtt {

inline constexpr std::string_view kTunnelCreate = "$hub/tunnel/create";
inline constexpr std::string_view kTunnelConnect = "$hub/tunnel/connect";

// The will message of both ends: {"Token":"..."}.
struct Tunnel {
  std::string Token;
  static constexpr auto Fields() { return std::tuple{json::F("Token", &Tunnel::Token)}; }
};

// Connects conn as the creator of a new tunnel with the settings cfg; returns
// the will message (for the peer that is to connect) and the handshake's error.
Task<std::pair<std::string, Error>> NewTunnel(Stream& conn, mqttio::Config cfg);

}  // namespace hya::mqtt
