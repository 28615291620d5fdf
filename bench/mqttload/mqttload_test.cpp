// mqttload against the hub, through a relay that spoils one delivery: the run
// passes only when the delivery was left alone (or, at QoS 1, merely repeated).
#include <gtest/gtest.h>

#include <map>

#include "fault_relay.hpp"
#include "testing/child.hpp"
#include "testing/temp_dir.hpp"

namespace mqttload {
namespace {

using namespace std::chrono_literals;
using hya::testing::Child;

constexpr std::string_view kHubConfig = R"({
  "Secfile": "",
  "Hub": {"Addr": "load-test", "Policies": {
    "pub": {"Publish": ["bench/#"]},
    "sub": {"Receive": ["bench/#"], "Store": ["bench/#"], "StoreSize": 1000}
  }}
})";

// The text of a JSON string member in a one-line record ("" when absent).
std::string member(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  auto at = line.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return line.substr(at, line.find('"', at) - at);
}

struct Case {
  const char* name;
  Fault fault;
  int qos;
  int status;           // mqttload's exit status
  const char* figure;   // a part its line must carry
};

class MqttloadAgainstFaults : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new hya::testing::TempDir("mqttload-test");
    const std::string config = dir_->Write("hub.json", kHubConfig);
    // The hub logs every message on standard error: to a file, so that an unread pipe never holds it up.
    hub_ = new Child({"/bin/sh", "-c", "exec \"$0\" hub \"$1\" 2>\"$2\"", hya::testing::BinDir() + "/hya-connect", config,
                      (dir_->path / "hub.err").string()},
                     {"HYA_PIPE_DIR=" + dir_->path.string()});
    while (pass_.size() < 2) {
      auto line = hub_->ReadLine(Child::kStdout, 10s);
      if (!line) break;
      if (member(*line, "Topic") != "auth/mqtt") continue;
      addr_ = member(*line, "Addr");
      pass_[member(*line, "User")] = member(*line, "Pass");
    }
  }
  static void TearDownTestSuite() {
    delete hub_;
    delete dir_;
  }
  static inline hya::testing::TempDir* dir_ = nullptr;
  static inline Child* hub_ = nullptr;
  static inline std::string addr_;
  static inline std::map<std::string, std::string> pass_;
};

TEST_P(MqttloadAgainstFaults, ExitStatusAndCounters) {
  ASSERT_EQ(pass_.size(), 2u) << "the hub gave no auth records for pub and sub";
  const Case& c = GetParam();
  const std::string relayPath = (dir_->path / "relay.sock").string();
  FaultRelay relay(relayPath, addr_, c.fault, 100);
  Child load({HYA_MQTTLOAD, "--unix", relayPath, "--pub-user", "pub", "--pub-pass",
              pass_["pub"], "--pub-id", "pub:%d", "--sub-user", "sub", "--sub-pass", pass_["sub"], "--sub-id", "sub",
              "--topic", "bench/test", "--count", "300", "--qos", std::to_string(c.qos), "--window", "8",
              "--idle-timeout", "1", "--timeout", "30"});
  const std::string out = load.ReadAll(Child::kStdout, 40s);
  EXPECT_EQ(load.Wait(10s), c.status) << out;
  EXPECT_NE(out.find(c.figure), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MqttloadAgainstFaults,
    ::testing::Values(Case{"IntactQos0", Fault::kNone, 0, 0, " delivered=300 "},
                      Case{"IntactQos1", Fault::kNone, 1, 0, " acked=300 "},
                      Case{"LostQos0", Fault::kDrop, 0, 1, " missing=1 "},
                      Case{"LostQos1", Fault::kDrop, 1, 1, "stalled"},
                      Case{"RepeatedQos0", Fault::kDuplicate, 0, 1, " duplicates_qos0=1 "},
                      Case{"RepeatedQos1IsAllowed", Fault::kDuplicate, 1, 0, " duplicates=1 "},
                      Case{"Reordered", Fault::kReorder, 1, 1, " out_of_order=1 "},
                      Case{"Corrupted", Fault::kCorrupt, 0, 1, " invalid=1 "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mqttload
