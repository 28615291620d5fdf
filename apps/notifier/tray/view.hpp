// What the main dialog shows, and the interface through which its model
// tells the views to show it. The model calls a View from the thread that
// changed it (the UI client thread), never while holding its lock, so a view
// may read the model back; the values passed are the state at the change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "apps/notifier/channel/notification_records.hpp"

namespace hya::notifier {

// The status view's content: the agent row and the feature rows.
struct StatusState {
  AgentFlags flags;
  int scanner = 0;
  bool unknown = true;  // no status yet, or none for too long
  std::vector<FeatureRecord> features;
};

// The anti-malware toast: the detection name and the file name of the
// infected resource; for an event that covers several spyware items the
// resource text is string 235 of the resource module instead.
struct AntiMalwareToast {
  std::string malware;
  std::string resource_file;  // empty when multiple_spyware
  bool multiple_spyware = false;
  friend bool operator==(const AntiMalwareToast&, const AntiMalwareToast&) = default;
};
inline constexpr unsigned kMultipleSpywareString = 235;

// The web-reputation toast: the address cut after its host, and the risk level.
struct WebReputationToast {
  std::string address;
  std::int64_t risk_level = 0;
  friend bool operator==(const WebReputationToast&, const WebReputationToast&) = default;
};

class View {
 public:
  virtual ~View() = default;
  // The UI client thread reached the notifier service, or lost it (code: the
  // read result that ended the connection; 0, or the 258 of the read it
  // interrupted, when the stop flag ended it).
  virtual void Connected() = 0;
  virtual void Disconnected(std::uint32_t code) = 0;
  // Refill the status view (its unknown state included) or the component view.
  virtual void RefreshStatus(const StatusState& status) = 0;
  virtual void RefreshComponents(const std::vector<ComponentRecord>& components) = 0;
  // An event entered its list (now list_size long): the notification
  // dialog, when open on that kind, adds it at the top.
  virtual void AntiMalwareAdded(const AntiMalwareEvent& event, std::size_t list_size) = 0;
  virtual void WebReputationAdded(const WebReputationEvent& event, std::size_t list_size) = 0;
  virtual void ShowToast(const AntiMalwareToast& toast) = 0;
  virtual void ShowToast(const WebReputationToast& toast) = 0;
};

}  // namespace hya::notifier
