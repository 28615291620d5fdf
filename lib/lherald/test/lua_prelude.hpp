// The start of a lua5.2 script that drives lherald in a test: the module as
// `lherald`, the pipe's name as `pipe`, and `say`, which prints its values
// joined by "|" and flushes.
#pragma once

#include <string>
#include <string_view>

namespace hya::testing {

inline std::string LheraldPrelude(std::string_view pipe) {
  return "\nlocal lherald = require \"lherald\"\nlocal pipe = [[" + std::string(pipe) + R"(]]
local function say(...)
  local t = table.pack(...)
  for i = 1, t.n do t[i] = tostring(t[i]) end
  io.write(table.concat(t, "|"), "\n")
  io.flush()
end
)";
}

}  // namespace hya::testing
