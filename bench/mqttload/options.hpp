// The command line of mqttload.
#pragma once

#include <cstdint>
#include <string>

namespace mqttload {

struct Options {
  std::string socketPath;
  std::string pubUser, pubPass, subUser, subPass;
  std::string pubId = "mqttload-pub-%d", subId = "mqttload-sub-%d";  // %d: the connection's index
  std::string topic = "bench/load";
  int pubs = 1, subs = 1;
  std::uint32_t count = 10000;  // per publisher
  std::size_t size = 64;
  int qos = 0;
  int window = 1;     // QoS 1 PUBLISHes awaiting PUBACK, per publisher
  double rate = 0;    // messages per second per publisher; 0: flat out
  bool echo = false;  // publishers receive the topic too
  double connectTimeout = 10, idleTimeout = 5, timeout = 300;  // seconds
  bool probe = false;  // only check that one client can log in
};

extern const char* const kUsage;

// Throws std::invalid_argument with the reason.
Options ParseOptions(int argc, char** argv);

// The client id of connection index from a template ("%d" replaced by the index).
std::string ClientId(const std::string& pattern, int index);

}  // namespace mqttload
