// The status messages of the agent and of the virtual appliance: reading the
// agent status out of a message, and combining the appliance's status into the
// agent's when the agent runs in combined mode.
//
// A message either holds a "notifications" array or is itself one
// notification; the status is the "data" object of the first notification of
// type "AgentStatus" (types and feature names compare exactly, keys in any
// case). A notification without "data" ends the walk. A feature is on when
// "isRealTime" or "isConfigured" is true. Every function traces on the relay
// component.
#pragma once

#include <string_view>

#include "apps/notifier/common/json.hpp"

namespace hya::notifier {

// The item of key in the status of message (owned by message), or null.
const cJSON* GetAgentStatusDataItem(const cJSON* message, const char* key);

// True when the agent's message has an "am" feature that is on; false (traced)
// when there is no message (null) or it lacks the features or the "am" feature.
bool CheckLocalAgentAMStatus(const cJSON* message);

// {"notifications": [...]} with copies of the appliance message's
// notifications that are not of type "AgentStatus"; null when there are none.
Json GetApplianceNotifications(const cJSON* applianceMessage);

// Puts the appliance's feature of this name in place of the local one unless
// the local one is on or the appliance's is missing or off; true when it did.
bool MergeFeature(cJSON* localFeatures, const cJSON* applianceFeatures, std::string_view name);

// Merges the appliance's features into the agent's message, in place: the
// appliance's "am" (and then its components, and "isDependencyVirtual" on the
// agent's "sap") when the agent's "am" is off, and each of "im", "fw", "ips",
// "wrs" by MergeFeature; other features stay the agent's. False, with the
// agent's message untouched, when either message is null or has no status
// "features" array.
bool MergeApplianceStatus(cJSON* agentMessage, const cJSON* applianceMessage);

}  // namespace hya::notifier
