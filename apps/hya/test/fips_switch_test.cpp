// The FIPS switch's rules: which mode asks for FIPS, what a failed load means
// for the start, and the real provider's load where it cannot succeed.
#include "apps/hya/fips_switch.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/hya/test/log_records.hpp"
#include "apps/hya/test/scratch.hpp"

namespace hya::hosttest {
namespace {

// Policy, provider load and log are injected, so each row fixes what is read, what is loaded and
// whether the start goes on. Only a load failing with a code other than kNoFipsSupport stops it.
TEST(FipsSwitch, DecidesFromTheModeThenThePolicyAndExitsOnlyWhenAPresentProviderFails) {
  const CFipsSwitch::Load on{true, 0, ""};
  const CFipsSwitch::Load none{false, CFipsSwitch::kNoFipsSupport, "no support"};
  const CFipsSwitch::Load broken{false, CFipsSwitch::kNoFipsSupport + 1, "broken"};
  const CFipsSwitch::Load other{false, 0x1234, "other"};
  struct Case {
    const char* name;
    const char* mode;
    const char* policy;
    CFipsSwitch::Load load;
    bool runs;            // SetFipsMode's answer: the start goes on
    // An empty mode falls back to the policy. "mode 0 wins over policy 1" reads the policy zero
    // times.
    int policy_reads;     // the policy is read only without a mode
    bool loads;           // the provider is loaded only when asked for
    std::vector<std::string> log;
  } cases[] = {
      {"no mode, no policy", "", "", on, true, 1, false, {}},
      {"no mode, policy 0", "", "0", on, true, 1, false, {}},
      {"mode 0 wins over policy 1", "0", "1", on, true, 0, false, {}},
      {"no mode, policy 1", "", "1", on, true, 1, true, {}},
      {"mode 1 wins over policy 0", "1", "0", on, true, 0, true, {}},
      {"any other text asks for it", "yes", "", on, true, 0, true, {}},
      {"no support: warned, goes on", "1", "", none, true, 0, true,
       {"Warning: Tried to enter FIPS mode but failed: no support"}},
      {"a present module that fails", "1", "", broken, false, 0, true,
       {"Warning: Tried to enter FIPS mode but failed: broken", "Error: Failed to enter FIPS mode. Exiting."}},
      {"any other failure", "", "2", other, false, 1, true,
       {"Warning: Tried to enter FIPS mode but failed: other", "Error: Failed to enter FIPS mode. Exiting."}},
  };
  for (const auto& c : cases) {
    int policy_reads = 0;
    bool loaded = false;
    // The lambdas count policy reads and record whether a load was asked for, in place of the
    // machine's registry and OpenSSL.
    CFipsSwitch fips([&] { ++policy_reads; return wxString::FromUTF8(c.policy); },
                     [&] { loaded = true; return c.load; });
    LogRecords log;
    EXPECT_EQ(fips.SetFipsMode(wxString::FromUTF8(c.mode)), c.runs) << c.name;
    EXPECT_EQ(policy_reads, c.policy_reads) << c.name;
    EXPECT_EQ(loaded, c.loads) << c.name;
    EXPECT_EQ(log.lines(), c.log) << c.name;
  }
}

// "00" and " 0" still load the provider: only the exact text "0" switches it off, whatever the
// empty policy says.
TEST(FipsSwitch, OnlyTheTextZeroSwitchesItOff) {
  for (const char* mode : {"0", "00", " 0"}) {
    bool loaded = false;
    CFipsSwitch fips([] { return wxString(); }, [&] { loaded = true; return CFipsSwitch::Load{true, 0, ""}; });
    EXPECT_TRUE(fips.SetFipsMode(mode));
    EXPECT_EQ(loaded, std::string(mode) != "0") << '"' << mode << '"';
  }
}

// Points the registry lookup and OpenSSL's module search at the scratch folder, so the machine's
// own settings and provider are never read.
class FipsMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HYA_REGISTRY_DIR", (dir_.path / "registry").c_str(), 1);
    setenv("OPENSSL_MODULES", (dir_.path / "modules").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("HYA_REGISTRY_DIR");
    unsetenv("OPENSSL_MODULES");
  }
  Scratch dir_{"hya_host_unit"};
};

TEST_F(FipsMachine, ThePolicyIsTheRegistryValueWhenThereIsOne) {
  dir_.Write("registry/HKLM/System/CurrentControlSet/Control/Lsa/FIPSAlgorithmPolicy/.values",
             "\"Enabled\"=dword:00000001\n");
  EXPECT_EQ(CFipsSwitch::MachinePolicy(), "1");
  // The dword is hexadecimal: 0000000a is returned as the decimal text "10".
  dir_.Write("registry/HKLM/System/CurrentControlSet/Control/Lsa/FIPSAlgorithmPolicy/.values",
             "\"Enabled\"=dword:0000000a\n");
  EXPECT_EQ(CFipsSwitch::MachinePolicy(), "10");
}

TEST_F(FipsMachine, AMissingModuleIsNoSupportAndAFailingOneIsAFailure) {
  // An empty modules folder must report no FIPS support, naming the folder searched.
  auto missing = CFipsSwitch::LoadProvider();
  EXPECT_FALSE(missing.on);
  EXPECT_EQ(missing.code, CFipsSwitch::kNoFipsSupport);
  EXPECT_EQ(missing.text, "the library has no FIPS support (no FIPS provider in " + (dir_.path / "modules").string() + ")");

  // A folder whose module is present but does not load must give a code other than kNoFipsSupport,
  // which SetFipsMode treats as fatal.
  setenv("OPENSSL_MODULES", HYA_TEST_DIR "/fips_bad", 1);
  auto failing = CFipsSwitch::LoadProvider();
  EXPECT_FALSE(failing.on);
  EXPECT_NE(failing.code, CFipsSwitch::kNoFipsSupport);
  EXPECT_FALSE(failing.text.empty());
}

}  // namespace
}  // namespace hya::hosttest
