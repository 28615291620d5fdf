// The build identity and the version command.
#pragma once

#include <string>
#include <string_view>

#include "main/command.hpp"

namespace hya::main {

inline constexpr std::string_view kPlatform = "vista-intel-64";
inline constexpr std::string_view kVersion = "0.150.f7f4f4d";
extern const char kRevision[];  // the source's git revision, stamped at build time

// argument 0, the platform tag, the version and the revision, joined by tabs.
std::string VersionLine(std::string_view program);

Task<Error> versionCommand(Context ctx, CancelFunc cancel, Invocation inv);

}  // namespace hya::main
