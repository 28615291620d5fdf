/*
 * Wraps cJSON for the notifier: parsing a length-bounded text into an owning pointer, printing a
 * value back to plain text, and reading an integer or string member with a fallback for a missing
 * or mismatched key.
 */
#include "apps/notifier/common/json.hpp"

#include <cmath>
#include <limits>

namespace hya::notifier {

Json ParseJson(std::string_view text) { return Json(cJSON_ParseWithLength(text.data(), text.size())); }

std::string PrintJson(const cJSON* json) {
  char* text = cJSON_PrintUnformatted(json);
  if (!text) return {};
  std::string out(text);
  cJSON_free(text);
  return out;
}

std::int64_t JsonInt(const cJSON* object, const char* key, std::int64_t fallback) {
  const cJSON* item = cJSON_GetObjectItem(object, key);
  if (cJSON_IsTrue(item)) return 1;
  if (cJSON_IsFalse(item)) return 0;
  if (cJSON_IsNumber(item)) {
    double v = item->valuedouble;
    if (std::isnan(v)) return fallback;
    // Doubles at or beyond ±9.2e18 clamp to the int64 limits so the cast below stays in range;
    // e.g. 1e19 gives INT64_MAX, and 3.9 truncates to 3.
    if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
  }
  return fallback;
}

std::string JsonString(const cJSON* object, const char* key, std::string_view fallback) {
  const cJSON* item = cJSON_GetObjectItem(object, key);
  if (cJSON_IsString(item) && item->valuestring) return item->valuestring;
  return std::string(fallback);
}

}  // namespace hya::notifier
