// The service modes: "-service" under the service manager (the control
// dispatcher, status reports, stop and shutdown), and "-dbgsvc", the same
// body in the foreground, ended by SIGTERM or SIGINT.
#pragma once

#include <cstdint>
#include <string_view>

namespace hya::notifier {

inline constexpr std::string_view kServiceName = "hy_svc_notifier";

// "-service": 0, or the dispatcher's error (the body's own error becomes the
// service's exit code).
std::uint32_t ServiceMain();
// "-dbgsvc": 0, or the body's fatal error.
std::uint32_t ServiceDebugMain();

}  // namespace hya::notifier
