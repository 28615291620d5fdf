// CNotifierService's body: the UI accept loop on the service's thread and the
// agent thread. The agent thread reads the agent's messages from the agent
// pipe (or, while no agent is connected, polls the appliance's notification
// file), merges the appliance's status in combined mode, relays every message
// to the connected tray programs and reports it to the Security Center. It
// also starts the tray program in every desktop session.
//
// The agent pipe takes the agent's users only (pipe_peers.hpp), the UI pipe
// the service's own user, the users of the sessions it started tray programs
// in and the users logged in to a desktop since; every other client is
// dropped at once.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "apps/notifier/channel/command_channel.hpp"
#include "apps/notifier/channel/pipe_peers.hpp"
#include "apps/notifier/common/clock.hpp"
#include "apps/notifier/common/stop.hpp"
#include "apps/notifier/security_center/security_center.hpp"

namespace hya::notifier {

class ApplianceExchange;

struct NotifierServiceSettings {
  std::string program_path;  // the tray program started in every session
  Waits waits;
  // Starts the program in every desktop session (true when the sessions could
  // be walked), allowing each user it started it for in tray_users.
  std::function<bool(const char* program_path, PeerUsers& tray_users)> start_on_each_session;
  // The users the agent pipe takes.
  std::set<uid_t> agent_users = AgentPipeUsers();
  // Reports the service running to the service manager (not called in the foreground).
  std::function<void()> report_running;
  // Creates the toast shortcut at a path: 0 or a code.
  std::function<std::uint32_t(const std::string& path)> create_toast_shortcut;
};

class CNotifierService {
 public:
  CNotifierService(NotifierServiceSettings settings, StopFlag& stop, Clock& clock, SecurityCenterReporter& reporter);

  // Runs until the stop flag is set: 0, or the fatal error that set it.
  std::uint32_t ServiceStandalone(bool foreground);

  // Writes text to every connected tray program; one whose write fails is dropped.
  void sendToClients(std::string_view text);
  std::size_t ClientCount();

 private:
  void ServiceAgentThreadFunc();
  void RelayAgentMessage(std::string message, ApplianceExchange& appliance, const std::string& file_path);
  void Fail(std::uint32_t code);

  NotifierServiceSettings settings_;
  StopFlag& stop_;
  Clock& clock_;
  SecurityCenterReporter& reporter_;
  std::mutex clients_lock_;
  std::list<std::unique_ptr<CWin32PipeChannel>> clients_;
  std::uint32_t fatal_error_ = 0;
  PeerUsers agent_users_;
  PeerUsers tray_users_;
};

}  // namespace hya::notifier
