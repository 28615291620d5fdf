// Deleting a file at the next system start (MoveFileEx with
// MOVEFILE_DELAY_UNTIL_REBOOT): a line "r <path>" in a tmpfiles.d file,
// which systemd-tmpfiles --remove --boot carries out at every boot.
#pragma once

#include <string>

#include "platform/windows_code.hpp"

namespace hya::platform {

// The path as a tmpfiles.d path field that names it alone: in double quotes
// (blanks stay as they are), '%' doubled for the specifier expansion, the
// glob characters * ? [ and the backslash escaped for the glob an "r" line
// is, and each backslash and quote escaped once more for the unquoting.
// Empty for a path with a control character other than a tab (a line
// cannot hold it).
std::string TmpfilesEscape(const std::string& path);

// Appends "r <escaped path>" to conf (creating it and its folder) unless the
// file holds that line already. Invalid name (123) for a path that cannot
// be written as a field.
WinResult<void> ScheduleDeleteAtBoot(const std::string& path, const std::string& conf);

}  // namespace hya::platform
