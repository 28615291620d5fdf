// What hya-connect says when asked for help ("help", "-h" or "--help" as the
// command): its commands and arguments, on standard output.
#pragma once

#include <string>
#include <string_view>

namespace hya::main {

// True for the words that ask for the usage text instead of a command.
bool IsHelpRequest(std::string_view command);

// The usage text, program as invoked (argument 0).
std::string UsageText(std::string_view program);

}  // namespace hya::main
