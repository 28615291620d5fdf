/*
 * Reads and merges agent status messages held as cJSON trees. A message is either one notification
 * object or an object with a "notifications" array; WalkNotifications visits each notification in
 * order. GetAgentStatusDataItem picks a key from the data of the first "AgentStatus" notification.
 * MergeApplianceStatus changes the agent tree in place, and GetApplianceNotifications builds a new
 * message from the appliance's other notifications.
 */
#include "apps/notifier/service/status_merge.hpp"

#include "apps/notifier/common/debug_trace.hpp"

namespace hya::notifier {

namespace {

constexpr std::string_view kAgentStatusType = "AgentStatus";

// Calls visit(notification, type, data) for each notification of the message
// in order until it returns false; a notification without "data" ends the walk.
// Each walk goes down the list once (an indexed look-up walks from the head).
template <class Visit>
bool VisitNotification(const cJSON* notification, Visit& visit) {
  // A notification without a "type" string is traced as "nil", which never matches AgentStatus.
  std::string type = JsonString(notification, "type", "nil");
  TRACE(kTraceDetail, kTraceRelay, "got msg type %S", type);
  const cJSON* data = cJSON_GetObjectItem(notification, "data");
  // Returning false here also stops WalkNotifications.
  if (!cJSON_IsObject(data)) {
    TRACE(kTraceError, kTraceRelay, "failed to get json data item");
    return false;
  }
  return visit(notification, type, data);
}

template <class Visit>
void WalkNotifications(const cJSON* message, Visit visit) {
  // Without a "notifications" array, the message itself is taken as the single notification.
  const cJSON* list = cJSON_GetObjectItem(message, "notifications");
  if (!cJSON_IsArray(list)) {
    VisitNotification(message, visit);
    return;
  }
  // The check skips counting the array when detail tracing is off.
  if (TraceEnabled(kTraceDetail, kTraceRelay))
    TRACE(kTraceDetail, kTraceRelay, "got %d notification items", cJSON_GetArraySize(list));
  const cJSON* notification = nullptr;
  cJSON_ArrayForEach(notification, list) {
    if (!VisitNotification(notification, visit)) return;
  }
}

// The first element of the array whose "name" is name.
cJSON* FindFeature(const cJSON* features, std::string_view name) {
  cJSON* feature = nullptr;
  cJSON_ArrayForEach(feature, features) {
    // Only the first feature with the name is returned.
    if (JsonString(feature, "name") == name) return feature;
  }
  return nullptr;
}

// Either flag set to true counts as on.
bool FeatureOn(const cJSON* feature) { return JsonTrue(feature, "isRealTime") || JsonTrue(feature, "isConfigured"); }

const cJSON* FeaturesOf(const cJSON* message) {
  const cJSON* features = GetAgentStatusDataItem(message, "features");
  return cJSON_IsArray(features) ? features : nullptr;
}

void MarkDependencyVirtual(cJSON* feature) {
  // Deleting first keeps the key from appearing twice, because adding does not replace an existing
  // item.
  cJSON_DeleteItemFromObject(feature, "isDependencyVirtual");
  cJSON_AddTrueToObject(feature, "isDependencyVirtual");
}

void AppendComponents(const cJSON* localMessage, const cJSON* applianceMessage) {
  // const_cast is needed because the look-up returns const, while the array lives in the caller's
  // mutable agent message.
  auto* local = const_cast<cJSON*>(GetAgentStatusDataItem(localMessage, "components"));
  const cJSON* appliance = GetAgentStatusDataItem(applianceMessage, "components");
  if (!cJSON_IsArray(local) || !cJSON_IsArray(appliance)) return;
  const cJSON* component = nullptr;
  // Deep copies are appended, so the appliance tree stays unchanged.
  cJSON_ArrayForEach(component, appliance) cJSON_AddItemToArray(local, cJSON_Duplicate(component, true));
}

}  // namespace

// Null when there is no AgentStatus notification, when its data lacks the key, or when a
// notification without data ends the walk first.
const cJSON* GetAgentStatusDataItem(const cJSON* message, const char* key) {
  const cJSON* item = nullptr;
  WalkNotifications(message, [&](const cJSON*, const std::string& type, const cJSON* data) {
    if (type != kAgentStatusType) return true;
    item = cJSON_GetObjectItem(data, key);
    return false;
  });
  return item;
}

bool CheckLocalAgentAMStatus(const cJSON* message) {
  if (!message) {
    TRACE(kTraceError, kTraceRelay, "Invalid local agent status");
    return false;
  }
  const cJSON* features = FeaturesOf(message);
  if (!features) {
    TRACE(kTraceError, kTraceRelay, "Get features array from local agent status fail");
    return false;
  }
  const cJSON* am = FindFeature(features, "am");
  if (!am) {
    TRACE(kTraceError, kTraceRelay, "Get am feature info from local agent status fail");
    return false;
  }
  bool on = FeatureOn(am);
  TRACE(kTraceInfo, kTraceRelay, "Local agent AM feature is [%s]", on ? "On" : "Off");
  return on;
}

Json GetApplianceNotifications(const cJSON* applianceMessage) {
  Json list(cJSON_CreateArray());
  // The lambda returns true, so every notification is visited up to the first one without data.
  WalkNotifications(applianceMessage, [&](const cJSON* notification, const std::string& type, const cJSON*) {
    if (type != kAgentStatusType) cJSON_AddItemToArray(list.get(), cJSON_Duplicate(notification, true));
    return true;
  });
  // Null when nothing was gathered; on that path the empty array is freed by list.
  if (list->child == nullptr) return nullptr;
  Json result(cJSON_CreateObject());
  // release hands ownership of the array to result.
  cJSON_AddItemToObject(result.get(), "notifications", list.release());
  return result;
}

// For example, a local "am" with both flags false and an appliance "am" with isConfigured true:
// the local entry is removed, a copy of the appliance's is appended at the end, and the result is
// true.
bool MergeFeature(cJSON* localFeatures, const cJSON* applianceFeatures, std::string_view name) {
  cJSON* local = FindFeature(localFeatures, name);
  if (local && FeatureOn(local)) return false;
  const cJSON* appliance = FindFeature(applianceFeatures, name);
  if (!appliance || !FeatureOn(appliance)) return false;
  // The entry is detached and deleted, so the array holds one entry for the name; the merged entry
  // moves to the end.
  if (local) cJSON_Delete(cJSON_DetachItemViaPointer(localFeatures, local));
  cJSON_AddItemToArray(localFeatures, cJSON_Duplicate(appliance, true));
  return true;
}

bool MergeApplianceStatus(cJSON* agentMessage, const cJSON* applianceMessage) {
  if (!agentMessage || !applianceMessage) return false;
  auto* localFeatures = const_cast<cJSON*>(FeaturesOf(agentMessage));
  const cJSON* applianceFeatures = FeaturesOf(applianceMessage);
  if (!localFeatures || !applianceFeatures) return false;

  // Components are appended and "sap" is marked only when AM was taken from the appliance.
  if (MergeFeature(localFeatures, applianceFeatures, "am")) {
    AppendComponents(agentMessage, applianceMessage);
    if (cJSON* sap = FindFeature(localFeatures, "sap")) MarkDependencyVirtual(sap);
  }
  // The other features merge one by one and their results are ignored: true is returned even when
  // nothing changed.
  for (std::string_view name : {"im", "fw", "ips", "wrs"}) MergeFeature(localFeatures, applianceFeatures, name);
  return true;
}

}  // namespace hya::notifier
