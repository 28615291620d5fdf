// The view log: with HYA_NOTIFIER_VIEWLOG=<folder>, each tray program
// appends what its views would show to <folder>/tray-<pid>.jsonl, one JSON
// object per line with the key "event" naming it:
//
//   start        {uid, session}
//   connected    {}
//   disconnected {code}
//   status       {isVirtual, isActivated, isRelay, combinedMode, scanner, features: [record...]}
//   unknown      {}                  (the status view's unknown state)
//   components   {components: [record...]}
//   am, wrs      {record, size}      (size: the list's length after the event)
//   toast        {kind "am": malware, resource | string 235; kind "wrs": address, riskLevel}
//   balloon      {title, text}
//
// Each line is one write to a descriptor opened with O_APPEND, so lines of
// several threads (and of several tray programs sharing the folder) never mix.
// ViewLogView is the headless View that writes the model's events here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "apps/notifier/common/json.hpp"
#include "apps/notifier/tray/view.hpp"

namespace hya::notifier {

inline constexpr const char* kViewLogVariable = "HYA_NOTIFIER_VIEWLOG";

class ViewLog {
 public:
  // The log of this process in folder; null (after a trace) when it cannot be opened.
  static std::unique_ptr<ViewLog> Open(const std::string& folder);
  // The log named by HYA_NOTIFIER_VIEWLOG; null when it is unset or empty.
  static std::unique_ptr<ViewLog> FromEnvironment();
  ~ViewLog();
  ViewLog(const ViewLog&) = delete;
  ViewLog& operator=(const ViewLog&) = delete;

  const std::string& Path() const { return path_; }

  // The events of the entry code.
  void Start(std::uint32_t uid, std::string_view session);
  void Balloon(std::string_view title, std::string_view text);

  // A line's object, starting with its "event".
  static Json Line(std::string_view event);
  // Appends the object as one line. Safe from any thread.
  void Append(const cJSON* line);

 private:
  ViewLog(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// The headless View: every change as a view-log line (nothing without a log).
class ViewLogView final : public View {
 public:
  explicit ViewLogView(std::unique_ptr<ViewLog> log) : log_(std::move(log)) {}
  // The log, for the entry code's events; null when there is none.
  ViewLog* Log() const { return log_.get(); }

  void Connected() override;
  void Disconnected(std::uint32_t code) override;
  void RefreshStatus(const StatusState& status) override;
  void RefreshComponents(const std::vector<ComponentRecord>& components) override;
  void AntiMalwareAdded(const AntiMalwareEvent& event, std::size_t list_size) override;
  void WebReputationAdded(const WebReputationEvent& event, std::size_t list_size) override;
  void ShowToast(const AntiMalwareToast& toast) override;
  void ShowToast(const WebReputationToast& toast) override;

 private:
  void Append(const Json& line) const;
  std::unique_ptr<ViewLog> log_;
};

}  // namespace hya::notifier
