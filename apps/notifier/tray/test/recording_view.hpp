// A View that notes each call as a short text ("status", "unknown",
// "components 2", "am 1", "toast am Eicar eicar.com", ...) and keeps the
// last status, for tests of the model and of the UI client thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "apps/notifier/tray/view.hpp"

namespace hya::notifier::testing {

class RecordingView final : public View {
 public:
  void Connected() override { Note("connected"); }
  void Disconnected(std::uint32_t code) override { Note("disconnected " + std::to_string(code)); }
  void RefreshStatus(const StatusState& status) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(status.unknown ? "unknown" : "status");
    last_status_ = status;
  }
  void RefreshComponents(const std::vector<ComponentRecord>& components) override {
    Note("components " + std::to_string(components.size()));
  }
  void AntiMalwareAdded(const AntiMalwareEvent&, std::size_t size) override { Note("am " + std::to_string(size)); }
  void WebReputationAdded(const WebReputationEvent&, std::size_t size) override {
    Note("wrs " + std::to_string(size));
  }
  void ShowToast(const AntiMalwareToast& t) override {
    Note("toast am " + t.malware + " " + (t.multiple_spyware ? "#235" : t.resource_file));
  }
  void ShowToast(const WebReputationToast& t) override {
    Note("toast wrs " + t.address + " " + std::to_string(t.risk_level));
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The calls that start with prefix.
  std::vector<std::string> CallsOf(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& call : Calls()) {
      if (call.starts_with(prefix)) found.push_back(call);
    }
    return found;
  }
  StatusState LastStatus() const {
    std::lock_guard lock(mutex_);
    return last_status_;
  }

 private:
  void Note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  StatusState last_status_;
};

}  // namespace hya::notifier::testing
