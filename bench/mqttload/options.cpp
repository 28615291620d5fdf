/*
 * Turns the argument list into Options, checking each numeric value against its range, and builds
 * client ids from id templates. Every error is thrown as std::invalid_argument, whose message main
 * prints with kUsage before exiting with status 2.
 */
#include "options.hpp"

#include <stdexcept>
#include <string_view>

#include "payload.hpp"

namespace mqttload {

const char* const kUsage =
    "usage: mqttload --unix PATH [options]\n"
    "  --user U --pass P            credentials of every connection\n"
    "  --pub-user/--pub-pass, --sub-user/--sub-pass   per role\n"
    "  --pub-id T --sub-id T        client ids, %d is the connection index\n"
    "  --pubs N --subs N            publishers and subscribers (default 1, 1)\n"
    "  --count N --size B           messages per publisher and payload bytes (32..262144)\n"
    "  --qos 0|1 --window W         QoS, and QoS 1 PUBLISHes in flight per publisher\n"
    "  --rate R                     messages per second per publisher (default flat out)\n"
    "  --topic T                    the topic published and subscribed\n"
    "  --echo                       publishers receive the topic too, and it is checked\n"
    "  --connect-timeout S --idle-timeout S --timeout S\n"
    "  --probe                      log in once and leave\n"
    "Prints one line of key=value results; exit 0 when every message arrived intact and in\n"
    "order (and was acknowledged at QoS 1), 1 otherwise, 2 on bad usage.\n";

namespace {

double number(std::string_view name, const char* v, double lo, double hi) {
  std::size_t used = 0;
  double x = 0;
  try {
    x = std::stod(v, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // Rejects an empty value, trailing text such as "10x" (where used stops before the x), and
  // out-of-range values. A fractional value passes, and the integer casts below truncate it, so
  // "--pubs 2.7" gives 2.
  if (used == 0 || v[used] != '\0' || x < lo || x > hi) throw std::invalid_argument("bad value for " + std::string(name));
  return x;
}

}  // namespace

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Only --echo and --probe take no value; every other option consumes the next argument, and
    // one left without a value is an error.
    if (a == "--echo") { o.echo = true; continue; }
    if (a == "--probe") { o.probe = true; continue; }
    if (i + 1 >= argc) throw std::invalid_argument("missing value for " + std::string(a));
    const char* v = argv[++i];
    // Options apply in command-line order, so a --pub-user after --user replaces the publishers'
    // user only, while a --user after it overwrites both.
    if (a == "--unix") o.socketPath = v;
    else if (a == "--user") o.pubUser = o.subUser = v;
    else if (a == "--pass") o.pubPass = o.subPass = v;
    else if (a == "--pub-user") o.pubUser = v;
    else if (a == "--pub-pass") o.pubPass = v;
    else if (a == "--sub-user") o.subUser = v;
    else if (a == "--sub-pass") o.subPass = v;
    else if (a == "--pub-id") o.pubId = v;
    else if (a == "--sub-id") o.subId = v;
    else if (a == "--topic") o.topic = v;
    else if (a == "--pubs") o.pubs = static_cast<int>(number(a, v, 1, 1000));
    else if (a == "--subs") o.subs = static_cast<int>(number(a, v, 0, 1000));
    else if (a == "--count") o.count = static_cast<std::uint32_t>(number(a, v, 1, 1e8));
    else if (a == "--size") o.size = static_cast<std::size_t>(number(a, v, kStampSize, kMaxPayload));
    else if (a == "--qos") o.qos = static_cast<int>(number(a, v, 0, 1));
    else if (a == "--window") o.window = static_cast<int>(number(a, v, 1, 65535));
    else if (a == "--rate") o.rate = number(a, v, 0, 1e9);
    else if (a == "--connect-timeout") o.connectTimeout = number(a, v, 0.01, 3600);
    else if (a == "--idle-timeout") o.idleTimeout = number(a, v, 0.01, 3600);
    else if (a == "--timeout") o.timeout = number(a, v, 0.01, 86400);
    else throw std::invalid_argument("unknown option " + std::string(a));
  }
  // These checks come after the loop because options may appear in any order.
  if (o.socketPath.empty()) throw std::invalid_argument("--unix PATH is required");
  // With no subscribers, the publishers must echo to receive anything, unless the run only probes
  // a login.
  if (o.subs == 0 && !o.echo && !o.probe) throw std::invalid_argument("no receiver: give --subs or --echo");
  return o;
}

std::string ClientId(const std::string& pattern, int index) {
  std::string id = pattern;
  // Only the first "%d" is replaced: "pub:%d" with index 3 gives "pub:3", and a template without
  // it gives every connection the same id.
  if (auto at = id.find("%d"); at != std::string::npos) id.replace(at, 2, std::to_string(index));
  return id;
}

}  // namespace mqttload
