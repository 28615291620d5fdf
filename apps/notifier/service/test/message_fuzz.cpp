// Fuzz target: a message on the agent pipe as the service and the tray program
// read it: its notifications into records, and the status merge with an
// appliance message (the input's text after a NUL byte, when it has one).
#include <cstdint>
#include <string_view>

#include "apps/notifier/channel/notification_records.hpp"
#include "apps/notifier/common/json.hpp"
#include "apps/notifier/service/status_merge.hpp"

namespace {

using namespace hya::notifier;

void ReadNotification(const cJSON* notification) {
  const cJSON* data = cJSON_GetObjectItem(notification, "data");
  if (!data) return;
  switch (KindOfType(JsonString(notification, "type", "nil"))) {
    case NotificationKind::WebReputation: (void)ReadWebReputation(data); break;
    case NotificationKind::AntiMalware: (void)ReadAntiMalware(data); break;
    case NotificationKind::AgentStatus: (void)ReadAgentStatus(data); break;
    case NotificationKind::Other: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const std::size_t nul = input.find('\0');
  const std::string_view agent = input.substr(0, nul);
  const std::string_view appliance = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  Json message = ParseJson(agent);
  if (message) {
    const cJSON* items = cJSON_GetObjectItem(message.get(), "notifications");
    if (!items) ReadNotification(message.get());
    const cJSON* item = nullptr;
    if (items) cJSON_ArrayForEach(item, items) ReadNotification(item);
  }
  (void)CheckLocalAgentAMStatus(message.get());
  if (message) {
    if (Json other = ParseJson(appliance)) (void)MergeApplianceStatus(message.get(), other.get());
  }
  return 0;
}
