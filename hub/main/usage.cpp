/*
 * Recognises the three help words and builds the usage text, with the program path placed at each
 * {0}.
 */
#include "main/usage.hpp"

#include <fmt/format.h>

namespace hya::main {

// Exact, case-sensitive matches only; an empty argument is not a help request.
bool IsHelpRequest(std::string_view command) { return command == "help" || command == "-h" || command == "--help"; }

// fmt reads braces as fields; the text's only field is {0}, and the angle brackets in <uid> are
// literal.
std::string UsageText(std::string_view program) {
  return fmt::format(
      "usage: {0} [COMMAND [CONFIG-PATH]]\n"
      "\n"
      "commands:\n"
      "  main      run the hub under the service runner, which restarts it when it ends\n"
      "            and passes the generated credentials on (records on standard output)\n"
      "  hub       run the connection hub alone: the local MQTT broker on a named pipe\n"
      "            and its bridge to the cloud broker\n"
      "  cli       an interactive diagnostic client of a running hub\n"
      "  version   print the build identity on standard output\n"
      "  help, -h, --help\n"
      "            print this text\n"
      "\n"
      "CONFIG-PATH is the operations file, JSON (comments and trailing commas allowed);\n"
      "without it, or when it is empty, the built-in settings are used. Further\n"
      "arguments are ignored. Without a command the build identity is printed on\n"
      "standard error.\n"
      "\n"
      "The hub's pipes are Unix sockets in $HYA_PIPE_DIR, else /run/hya (root),\n"
      "$XDG_RUNTIME_DIR/hya or /tmp/hya-<uid>.\n",
      program);
}

}  // namespace hya::main
