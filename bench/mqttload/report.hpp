// The verdict and the figures of a run, as one line of key=value pairs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client.hpp"
#include "options.hpp"

namespace mqttload {

// Prints the line on standard output; returns the exit status (0 when nothing was lost,
// repeated at QoS 0, reordered, damaged or left unacknowledged, else 1).
int Report(const Options& o, const std::vector<std::unique_ptr<Client>>& clients, std::int64_t startNs);

}  // namespace mqttload
