// The probe in the test build of the program: with HYA_NOTIFIER_PROBE set, the
// windowed tray serves the probe's requests on its main dialog.
#include <cstdlib>

#include "apps/notifier/tray/gui/test/gui_probe.hpp"
#include "apps/notifier/tray/gui/test/gui_probe_requests.hpp"
#include "apps/notifier/tray/gui/tray_probe_hook.hpp"

namespace hya::notifier {
namespace {

class ServedProbe final : public TrayProbe {
 public:
  explicit ServedProbe(std::unique_ptr<ProbeServer> server) : server_(std::move(server)) {}

 private:
  std::unique_ptr<ProbeServer> server_;
};

std::unique_ptr<TrayProbe> MakeProbe(std::function<MainDialog*()> dialog) {
  const char* probe = std::getenv(kProbeVariable);
  if (!probe || !*probe) return nullptr;
  auto server = ProbeServer::Open(probe, [dialog = std::move(dialog)](const cJSON* request) -> Json {
    MainDialog* main = dialog();
    if (!main) {
      Json reply(cJSON_CreateObject());
      cJSON_AddStringToObject(reply.get(), "error", "exiting");
      return reply;
    }
    return AnswerProbe(request, *main);
  });
  if (!server) return nullptr;
  return std::make_unique<ServedProbe>(std::move(server));
}

const bool kProbeMakerSet = (SetTrayProbeMaker(&MakeProbe), true);

}  // namespace
}  // namespace hya::notifier
