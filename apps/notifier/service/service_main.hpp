// The service modes: "-service" under the service manager (the control
// dispatcher, status reports, stop and shutdown), and "-dbgsvc", the same
// body in the foreground, ended by SIGTERM or SIGINT.
#pragma once

#include <cstdint>
#include <string_view>

namespace hya::notifier {

class ResourceModule;

inline constexpr std::string_view kServiceName = "hy_svc_notifier";

// "-service": 0, or the dispatcher's error (the body's own error becomes the
// service's exit code). The module (may be null) names the products the
// service reports to the Security Center.
std::uint32_t ServiceMain(const ResourceModule* module);
// "-dbgsvc": 0, or the body's fatal error.
std::uint32_t ServiceDebugMain(const ResourceModule* module);

}  // namespace hya::notifier
