/*
 * Writes one tab-separated line, argument 0 then the build's platform, version and revision, to
 * standard output and flushes it.
 */
#include "main/version.hpp"

#include <cstdio>

namespace hya::main {

std::string VersionLine(std::string_view program) {
  return fmt::format("{}\t{}\t{}\t{}", program, kPlatform, kVersion, kRevision);
}

Task<Error> versionCommand(Context, CancelFunc, Invocation inv) {
  std::string line = VersionLine(inv.program) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  co_return Error{};
}

}  // namespace hya::main
