// hya_unit_files OUT-DIR PROGRAM-DIR WORK-DIR CONF-DIR APP-DIR LANGUAGE-MODULE:
// writes the systemd units of the agent's three services into OUT-DIR, each
// with the same text the programs' own service installer writes
// (UnitFileText): hy_svc_notifier.service exactly as `notifier -install` run
// from PROGRAM-DIR writes it, hy_agent.service (the agent host in service mode
// with the reference application) and hy_monitor.service.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "apps/notifier/common/resources.hpp"
#include "apps/notifier/service/service_control.hpp"
#include "platform/service_manager.hpp"

namespace svc = hya::platform::service;

namespace {

svc::ServiceConfig AgentConfig(const std::string& bin, const std::string& work, const std::string& conf,
                               const std::string& app) {
  svc::ServiceConfig c;
  c.name = "hy_agent";
  c.display_name = "Halyard agent";
  c.description = "The agent host running the agent's Lua application, which starts the connection hub.";
  c.program = bin + "/hya_console";
  c.args = {"-b", "-a", "hy_agent", "-w", work, "-l", app + "/?.lua", "-d", "agent.hub.config=" + conf + "/hya-connect.json"};
  c.stop_timeout_s = 30;
  return c;
}

svc::ServiceConfig MonitorConfig(const std::string& bin) {
  svc::ServiceConfig c;
  c.name = "hy_monitor";
  c.display_name = "Halyard service monitor";
  c.description = "Starts hy_agent and hy_notifier when it finds them stopped.";
  c.program = bin + "/hy_monitor";
  return c;
}

bool Write(const std::string& dir, const svc::ServiceConfig& config) {
  std::ofstream out(dir + "/" + config.name + ".service", std::ios::binary | std::ios::trunc);
  out << svc::UnitFileText(config);
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: hya_unit_files OUT-DIR PROGRAM-DIR WORK-DIR CONF-DIR APP-DIR LANGUAGE-MODULE\n");
    return 2;
  }
  const std::string out = argv[1], bin = argv[2], work = argv[3], conf = argv[4], app = argv[5];
  auto module = hya::notifier::ResourceModule::Load(argv[6]);
  if (!module) {
    std::fprintf(stderr, "hya_unit_files: %s: cannot be read (error %u)\n", argv[6], static_cast<unsigned>(module.error()));
    return 1;
  }
  for (const auto& config : {hya::notifier::NotifierServiceConfig(bin + "/notifier", &*module),
                             AgentConfig(bin, work, conf, app), MonitorConfig(bin)}) {
    if (!Write(out, config)) {
      std::fprintf(stderr, "hya_unit_files: %s/%s.service: cannot be written\n", out.c_str(), config.name.c_str());
      return 1;
    }
  }
  return 0;
}
