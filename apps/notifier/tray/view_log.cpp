/*
 * Writes the view log. ViewLog owns a descriptor on a per-process file and prints each cJSON
 * object as one newline-ended line with a single write. ViewLogView implements View: each call
 * builds one object starting with Line's "event" key, adds that call's fields, and hands it to
 * ViewLog::Append. The helpers here build the feature and component records nested in status and
 * component lines. When there is no log, ViewLogView's calls still build their objects and then
 * discard them.
 */
#include "apps/notifier/tray/view_log.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "apps/notifier/common/debug_trace.hpp"

namespace hya::notifier {

namespace {

Json Object() { return Json(cJSON_CreateObject()); }

void AddNumber(cJSON* object, const char* key, std::int64_t value) {
  // cJSON stores numbers as doubles, so integers beyond 2^53 are rounded in the log.
  cJSON_AddNumberToObject(object, key, static_cast<double>(value));
}

void AddText(cJSON* object, const char* key, std::string_view text) {
  // The view is copied into a std::string so that cJSON gets a NUL-terminated text;
  // cJSON_CreateString copies it in turn.
  cJSON_AddItemToObject(object, key, cJSON_CreateString(std::string(text).c_str()));
}

cJSON* FeatureJson(const FeatureRecord& f) {
  // The raw object's ownership passes to the array it is added to by cJSON_AddItemToArray.
  cJSON* object = cJSON_CreateObject();
  AddText(object, "name", f.name);
  AddNumber(object, "mode", f.mode);
  AddNumber(object, "rules", f.rules);
  AddNumber(object, "realTime", f.real_time);
  AddNumber(object, "driverOffline", f.driver_offline);
  AddNumber(object, "on", f.on);
  AddNumber(object, "notCapable", f.not_capable);
  AddNumber(object, "dependency", f.dependency);
  AddNumber(object, "hidden", f.hidden);
  return object;
}

cJSON* ComponentJson(const ComponentRecord& c) {
  cJSON* object = cJSON_CreateObject();
  AddNumber(object, "class", c.component_class);
  AddNumber(object, "type", c.type);
  AddNumber(object, "platform", c.platform);
  AddNumber(object, "language", c.language);
  AddText(object, "version", c.version);
  return object;
}

}  // namespace

std::unique_ptr<ViewLog> ViewLog::Open(const std::string& folder) {
  // The pid keeps each process in its own file, e.g. folder "/tmp/v" and pid 4242 give
  // "/tmp/v/tray-4242.jsonl".
  std::string path = folder + "/tray-" + std::to_string(getpid()) + ".jsonl";
  // O_APPEND puts every write at the file's end; O_CLOEXEC keeps the descriptor out of programs
  // this process executes.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    TRACE(kTraceError, kTraceTray, "Failed to open the view log %s [%d]", path, errno);
    return nullptr;
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<ViewLog>(new ViewLog(fd, std::move(path)));
}

std::unique_ptr<ViewLog> ViewLog::FromEnvironment() {
  const char* folder = std::getenv(kViewLogVariable);
  // An unset or empty variable means no log and no trace.
  if (!folder || !*folder) return nullptr;
  return Open(folder);
}

ViewLog::~ViewLog() { close(fd_); }

void ViewLog::Start(std::uint32_t uid, std::string_view session) {
  Json object = Line("start");
  AddNumber(object.get(), "uid", uid);
  AddText(object.get(), "session", session);
  Append(object.get());
}

void ViewLog::Balloon(std::string_view title, std::string_view text) {
  Json object = Line("balloon");
  AddText(object.get(), "title", title);
  AddText(object.get(), "text", text);
  Append(object.get());
}

Json ViewLog::Line(std::string_view event) {
  Json line = Object();
  AddText(line.get(), "event", event);
  return line;
}

void ViewLog::Append(const cJSON* line) {
  std::string text = PrintJson(line) + "\n";
  // The whole line goes out in one write call; a short or failed write is only traced, and the
  // line is not retried.
  ssize_t written = write(fd_, text.data(), text.size());
  if (written != static_cast<ssize_t>(text.size())) {
    // Reports errno for a failed write and 0 for a partial one.
    TRACE(kTraceError, kTraceTray, "Failed to write the view log %s [%d]", path_, written < 0 ? errno : 0);
  }
}

void ViewLogView::Append(const Json& line) const {
  // Without a log every View call ends here.
  if (log_) log_->Append(line.get());
}

void ViewLogView::Connected() { Append(ViewLog::Line("connected")); }

void ViewLogView::Disconnected(std::uint32_t code) {
  Json object = ViewLog::Line("disconnected");
  AddNumber(object.get(), "code", code);
  Append(object);
}

void ViewLogView::RefreshStatus(const StatusState& status) {
  // The unknown state writes only its event; flags, scanner and features are left out.
  if (status.unknown) {
    Append(ViewLog::Line("unknown"));
    return;
  }
  Json object = ViewLog::Line("status");
  AddNumber(object.get(), "isVirtual", status.flags.is_virtual);
  AddNumber(object.get(), "isActivated", status.flags.is_activated);
  AddNumber(object.get(), "isRelay", status.flags.is_relay);
  AddNumber(object.get(), "combinedMode", status.flags.combined_mode);
  AddNumber(object.get(), "scanner", status.scanner);
  // The array belongs to the line's object, and each feature record is appended to it.
  cJSON* features = cJSON_AddArrayToObject(object.get(), "features");
  for (const FeatureRecord& f : status.features) cJSON_AddItemToArray(features, FeatureJson(f));
  Append(object);
}

void ViewLogView::RefreshComponents(const std::vector<ComponentRecord>& components) {
  Json object = ViewLog::Line("components");
  cJSON* list = cJSON_AddArrayToObject(object.get(), "components");
  for (const ComponentRecord& c : components) cJSON_AddItemToArray(list, ComponentJson(c));
  Append(object);
}

void ViewLogView::AntiMalwareAdded(const AntiMalwareEvent& e, std::size_t list_size) {
  Json object = ViewLog::Line("am");
  AddText(object.get(), "malware", e.malware);
  AddText(object.get(), "infected_resource", e.infected_resource);
  // The flag is written as the number 0 or 1.
  AddNumber(object.get(), "multiple_spyware", e.multiple_spyware);
  AddNumber(object.get(), "scanType", e.scan_type);
  AddNumber(object.get(), "scanAction", e.scan_action);
  AddNumber(object.get(), "scanResult", e.scan_result);
  AddNumber(object.get(), "errorCode", e.error_code);
  AddNumber(object.get(), "time", e.time);
  AddText(object.get(), "target", e.target);
  AddNumber(object.get(), "targetType", e.target_type);
  // The list's length after this event was added.
  AddNumber(object.get(), "size", static_cast<std::int64_t>(list_size));
  Append(object);
}

void ViewLogView::WebReputationAdded(const WebReputationEvent& e, std::size_t list_size) {
  Json object = ViewLog::Line("wrs");
  AddText(object.get(), "url", e.url);
  AddNumber(object.get(), "riskLevel", e.risk_level);
  AddNumber(object.get(), "time", e.time);
  AddNumber(object.get(), "size", static_cast<std::int64_t>(list_size));
  Append(object);
}

void ViewLogView::ShowToast(const AntiMalwareToast& toast) {
  Json object = ViewLog::Line("toast");
  AddText(object.get(), "kind", "am");
  AddText(object.get(), "malware", toast.malware);
  // The line carries either "string" with the string id or "resource", never both.
  if (toast.multiple_spyware) {
    AddNumber(object.get(), "string", kMultipleSpywareString);
  } else {
    AddText(object.get(), "resource", toast.resource_file);
  }
  Append(object);
}

void ViewLogView::ShowToast(const WebReputationToast& toast) {
  Json object = ViewLog::Line("toast");
  AddText(object.get(), "kind", "wrs");
  AddText(object.get(), "address", toast.address);
  AddNumber(object.get(), "riskLevel", toast.risk_level);
  Append(object);
}

}  // namespace hya::notifier
