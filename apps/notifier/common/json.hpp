// cJSON, owned, and the two accessors every notifier Part reads values with.
// Keys are matched in any letter case (cJSON_GetObjectItem does).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <cjson/cJSON.h>

namespace hya::notifier {

struct JsonDelete {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDelete>;

// The parsed text, or null when it is not JSON (the text need not end with NUL).
Json ParseJson(std::string_view text);
// The unformatted text of a value.
std::string PrintJson(const cJSON* json);

// true 1, false 0, a number its integer value; anything else or a missing key: fallback.
std::int64_t JsonInt(const cJSON* object, const char* key, std::int64_t fallback = 0);
// The string value; a missing key (or one that holds no string): fallback.
std::string JsonString(const cJSON* object, const char* key, std::string_view fallback = {});
// True when the key holds true (or a non-zero number).
inline bool JsonTrue(const cJSON* object, const char* key) { return JsonInt(object, key, 0) != 0; }

}  // namespace hya::notifier
