// The service host's control handler through its own interface: which
// controls it answers, which it hands to the Lua application as dumps.
#include "apps/hya/service_host.hpp"

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/service.hpp"
#include "platform/windows_code.hpp"

namespace hya::hosttest {
namespace {

namespace service = hya::platform::service;

TEST(ServiceHost, AnswersTheControlsItKnowsAndHandsTheDumpsToTheScript) {
  struct Case {
    std::uint32_t control;
    std::uint32_t answer;
    std::vector<int> dumps;
  } cases[] = {
      {service::kControlInterrogate, 0, {}},
      {service::kControlDeviceEvent, 0, {}},
      {service::kControlHardwareProfileChange, 0, {}},
      {service::kControlPowerEvent, 0, {}},
      {128, 0, {128}},
      {129, 0, {129}},
      {130, 0, {130}},
      {131, hya::platform::kErrorCallNotImplemented, {}},
      {2, hya::platform::kErrorCallNotImplemented, {}},
  };
  std::unique_ptr<HyaCore::CDom> dom(HyaCore::CDom::New(nullptr, nullptr, nullptr, false));
  for (const auto& c : cases) {
    std::vector<int> dumps;  // a Lua application that only records its dumps
    CServiceHost host(dom.get(), {[] { return 0; }, [](const char*) { return 0; }, [] { return true; },
                                  [&](int kind) { dumps.push_back(kind); }});
    EXPECT_EQ(host.ServiceCtrl(c.control, 0), c.answer) << c.control;
    EXPECT_EQ(dumps, c.dumps) << c.control;
  }
}

}  // namespace
}  // namespace hya::hosttest
