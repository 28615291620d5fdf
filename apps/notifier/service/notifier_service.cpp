/*
 * Runs the notifier's two loops. ServiceStandalone starts the agent thread and then, on the
 * calling thread, keeps one "ui" pipe instance waiting; each instance that gets a client moves
 * into clients_, and a fresh instance is opened for the next tray. The agent thread owns the agent
 * pipe and the ApplianceExchange, and hands each message to RelayAgentMessage, which feeds
 * sendToClients and the reporter. clients_ is touched by both threads, so every access holds
 * clients_lock_. A fatal setup error goes through Fail, which sets the shared stop flag so both
 * loops end; ServiceStandalone returns that code after the agent thread has been joined.
 */
#include "apps/notifier/service/notifier_service.hpp"

#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <vector>

#include "apps/notifier/common/debug_trace.hpp"
#include "apps/notifier/common/json.hpp"
#include "apps/notifier/common/thread_adapter.hpp"
#include "apps/notifier/service/appliance_file.hpp"
#include "apps/notifier/service/notification_path.hpp"
#include "apps/notifier/service/status_merge.hpp"
#include "platform/message_pipe_server.hpp"
#include "platform/registry.hpp"
#include "platform/windows_code.hpp"

namespace hya::notifier {

namespace {

namespace reg = platform::registry;

// Under this key, NotifierSCLocation holds a shortcut path for the service to create. It is
// deleted only after create_toast_shortcut returns 0, so a failed creation stays pending for the
// next start.
constexpr std::string_view kAgentKey = "Software\\Quillon\\Halyard Agent";

}  // namespace

// agent_users_ reads settings_.agent_users, which is valid only because settings_ is declared, and
// so initialized, before agent_users_. The tray users start with this process's effective uid
// alone.
CNotifierService::CNotifierService(NotifierServiceSettings settings, StopFlag& stop, Clock& clock,
                                   SecurityCenterReporter& reporter)
    : settings_(std::move(settings)),
      stop_(stop),
      clock_(clock),
      reporter_(reporter),
      agent_users_(settings_.agent_users),
      tray_users_({geteuid()}, HasGraphicalLogin) {}

void CNotifierService::Fail(std::uint32_t code) {
  // Only the first code is kept, so a later failure during shutdown does not hide the cause that
  // stopped the service.
  if (fatal_error_ == 0) fatal_error_ = code;
  stop_.Set();
}

std::uint32_t CNotifierService::ServiceStandalone(bool foreground) {
  CThreadAdapter agent_thread;
  // A nonzero result means no thread was started; Fail then sets the stop flag, so the accept loop
  // below never runs.
  if (agent_thread.CreateThread(
          [](void* self) -> std::uint32_t {
            static_cast<CNotifierService*>(self)->ServiceAgentThreadFunc();
            return 0;
          },
          this) != 0) {
    Fail(platform::kErrorNotEnoughMemory);
  }
  reporter_.ReportAtStart();
  // Only the service mode reports Running; in the foreground there is no service manager to tell.
  if (!foreground && settings_.report_running) settings_.report_running();

  while (!stop_.IsSet()) {
    // A new instance each outer round, because a connected one is handed over to clients_ and a
    // failed one is abandoned.
    auto channel = std::make_unique<CWin32PipeChannel>("ui");
    channel->EndWaitsOn(stop_);
    channel->AcceptOnly(tray_users_);
    (void)channel->Service();  // a failed instance shows in the wait below
    TRACE(kTraceDetail, kTraceRelay, "Waiting for ui client");
    while (!stop_.IsSet()) {
      // 0 is a connected client. kErrorNoClient is a timeout, after which the same instance waits
      // again. Any other code drops this instance and opens a new pipe.
      std::uint32_t result = channel->WaitForClient(settings_.waits.ui_client_ms);
      if (result == 0) {
        // Setting the stop flag also ends the wait, so a connection reported at that moment is not
        // kept.
        if (stop_.IsSet()) break;
        TRACE(kTraceInfo, kTraceRelay, "ui client connected");
        std::lock_guard lock(clients_lock_);
        clients_.push_back(std::move(channel));
        break;
      }
      // The pause comes before both the retry and the new pipe; it takes stop_, so stopping cuts
      // it short.
      clock_.Sleep(settings_.waits.accept_retry_ms, stop_);
      if (result == platform::kErrorNoClient) continue;
      TRACE(kTraceError, kTraceRelay, "Failed waiting for ui client, retrying on new pipe. Error code [%d]", result);
      break;
    }
  }

  (void)agent_thread.WaitForThread();
  // Runs after the agent thread has ended, so no UpdateActionCenter call can come after the
  // unregistering.
  reporter_.UnregisterAntiMalware();
  // What the trays were sent is in their sockets already: their connections
  // are dropped without waiting for a reader that may be stalled.
  std::lock_guard lock(clients_lock_);
  for (auto& client : clients_) (void)client->Disconnect();
  clients_.clear();
  return fatal_error_;
}

void CNotifierService::ServiceAgentThreadFunc() {
  // Opens the agent key under HKLM, creating it when missing.
  if (auto key = reg::Key::Create(reg::Root::LocalMachine, kAgentKey)) {
    if (auto location = key->GetString("NotifierSCLocation")) {
      if (settings_.create_toast_shortcut && settings_.create_toast_shortcut(*location) == 0)
        (void)key->DeleteValue("NotifierSCLocation");
    }
  } else {
    TRACE(kTraceWarning, kTraceTray, "Failed to open or create the agent key [%d]", key.error());
  }
  // Each user for whom a tray was started is allowed in tray_users_, so those trays pass
  // AcceptOnly on the UI pipe.
  if (settings_.start_on_each_session && !settings_.start_on_each_session(settings_.program_path.c_str(), tray_users_))
    TRACE(kTraceError, kTraceRelay, "Failed to launch Notifier UI.");
  TRACE(kTraceInfo, kTraceRelay, "service agent thread running");

  CWin32PipeChannel agent("");
  agent.EndWaitsOn(stop_);
  agent.AcceptOnly(agent_users_);
  // Service() sets up the pipe instance and returns 0 or a code. Without an agent pipe the whole
  // service is failed.
  if (std::uint32_t err = agent.Service()) {
    TRACE(kTraceError, kTraceRelay, "Error setting up pipe err = %d", err);
    Fail(err);
    return;
  }
  // Without the folder there is no file to poll, so this failure is also fatal.
  auto folder = GetNotificationFilePath();
  if (!folder) {
    TRACE(kTraceError, kTraceRelay, "Error getting notifier file path");
    Fail(platform::kErrorPathNotFound);
    return;
  }
  std::string file_path = NotificationFileIn(*folder);
  TRACE(kTraceInfo, kTraceRelay, "Notifier file path is %s", file_path);
  (void)CreateEmptyNotificationFile(file_path);
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  ApplianceExchange appliance;
  std::vector<char> buffer(kChannelBufferSize);

  while (!stop_.IsSet()) {
    TRACE(kTraceInfo, kTraceRelay, "Waiting for agent to send notifications...");
    // Any nonzero result, whether a timeout or an error, becomes one poll of the appliance file.
    // So while no agent connects, the file is read once every agent_client_ms.
    if (agent.WaitForClient(settings_.waits.agent_client_ms) != 0) {
      if (stop_.IsSet()) break;
      TRACE(kTraceInfo, kTraceRelay, "no connection from agent, looking for HYVA notifications %s", file_path);
      auto payload = appliance.GetVirtualAgentStatus(file_path);
      // No payload, or an empty one, is reported with a null status and force set to true.
      if (payload && !payload->empty()) {
        TRACE(kTraceInfo, kTraceRelay, "received msg %S", *payload);
        sendToClients(*payload);
        Json status = ParseJson(*payload);
        reporter_.UpdateActionCenter(*payload, status.get(), false);
      } else {
        reporter_.UpdateActionCenter({}, nullptr, true);
      }
      continue;
    }
    // This inner loop lasts for one agent connection and ends on a broken pipe or any other read
    // error.
    while (!stop_.IsSet()) {
      std::size_t count = 0;
      std::uint32_t result = agent.Read(buffer.data(), kMaxChannelMessage, &count);
      if (result == platform::kErrorBrokenPipe) {
        TRACE(kTraceInfo, kTraceRelay, "service - agent closed connection");
        break;
      }
      if (result != 0 && result != platform::kWaitTimeout) {
        TRACE(kTraceError, kTraceRelay, "service - read returned error %d", result);
        break;
      }
      // A timeout or an empty read just reads again.
      if (result == platform::kWaitTimeout || count == 0) continue;
      // Terminates the text so the std::string below ends at count, or earlier if the data holds a
      // NUL.
      buffer[count] = '\0';
      TRACE(kTraceInfo, kTraceRelay, "service - received cmd buffer json %ld bytes", count);
      RelayAgentMessage(std::string(buffer.data()), appliance, file_path);
    }
    (void)agent.Disconnect();
    if (std::uint32_t err = agent.Service()) {
      TRACE(kTraceError, kTraceRelay, "Error setting up pipe err = %d", err);
      Fail(err);
      return;
    }
  }
}

// message is taken by value because in combined mode it may be replaced by the merged JSON.
void CNotifierService::RelayAgentMessage(std::string message, ApplianceExchange& appliance,
                                         const std::string& file_path) {
  Json parsed = ParseJson(message);
  if (!parsed) {
    TRACE(kTraceError, kTraceRelay, "agent_status is not parseable as JSON entry");
    return;
  }
  bool force = false;
  // Merging and forcing apply only when the agent's AgentStatus data has combinedMode true.
  if (cJSON_IsTrue(GetAgentStatusDataItem(parsed.get(), "combinedMode"))) {
    if (auto appliance_status = appliance.GetVirtualAgentStatus(file_path)) {
      Json appliance_json = ParseJson(*appliance_status);
      // MergeApplianceStatus changes parsed in place. The text is reprinted only when it returns
      // true; otherwise the agent's own text goes out.
      if (MergeApplianceStatus(parsed.get(), appliance_json.get())) {
        message = PrintJson(parsed.get());
      } else {
        TRACE(kTraceWarning, kTraceRelay, "GetCombinedStatus return false");
      }
      // The appliance's notifications that are not AgentStatus go to the trays as a separate
      // message, before the agent's message.
      if (appliance_json) {
        if (Json others = GetApplianceNotifications(appliance_json.get())) {
          std::string text = PrintJson(others.get());
          if (!text.empty()) sendToClients(text);
        }
      }
    } else if (!cJSON_IsTrue(GetAgentStatusDataItem(parsed.get(), "isActivated")) ||
               !CheckLocalAgentAMStatus(parsed.get())) {
      TRACE(kTraceWarning, kTraceRelay,
            "Cannot get GetVirtualAgentStatus and local agent AM status is off. Force turn off Antivirus status in "
            "Action Center");
      // With no appliance status, and the agent either not activated or with AM off, the Action
      // Center is forced to show antivirus off.
      force = true;
    }
  }
  sendToClients(message);
  reporter_.UpdateActionCenter(message, parsed.get(), force);
}

void CNotifierService::sendToClients(std::string_view text) {
  // The lock is held across every write, so a slow write also holds up the accept loop's push of a
  // new client.
  std::lock_guard lock(clients_lock_);
  for (auto it = clients_.begin(); it != clients_.end();) {
    TRACE(kTraceDetail, kTraceRelay, "sending to ui client pipe");
    std::size_t written = 0;
    std::uint32_t result = (*it)->Write(text.data(), text.size(), &written);
    TRACE(kTraceDetail, kTraceRelay, "wrote %ld of %ld bytes to ui client pipe st -> %d", written, text.size(), result);
    if (result != 0) {
      TRACE(kTraceError, kTraceRelay, "write -> status %d deleting ui client pipe", result);
      // erase destroys the channel, and it is never written to again.
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t CNotifierService::ClientCount() {
  std::lock_guard lock(clients_lock_);
  return clients_.size();
}

}  // namespace hya::notifier
