/*
 * Tests the text form of value lines and root path parsing. With the registry moved into a
 * per-process temporary folder, it also tests case-insensitive keys and values, the skipping of
 * malformed lines, watch change counts and concurrent writers.
 */
#include "platform/registry.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/log_sink.hpp"

namespace hya::platform::registry {
namespace {

namespace fs = std::filesystem;

TEST(RegistryLines, ValuesSurviveTheirTextForm) {
  // Includes a name and a text holding every escaped character, plus an empty name, to check that
  // formatting never produces a newline and that parsing restores each field.
  const Value cases[] = {
      {"Enabled", ValueType::Dword, {}, 10},
      {"Big", ValueType::Qword, {}, 0xffffffffffULL},
      {"Dir", ValueType::String, "C:\\Program Files\\Quillon", 0},
      {"odd \"name\"\\", ValueType::String, "two\nlines\r\nand \"quotes\"", 0},
      {"", ValueType::String, "", 0},
  };
  for (const auto& v : cases) {
    auto line = FormatValueLine(v);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    auto back = ParseValueLine(line);
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(*back, v) << line;
  }
  EXPECT_EQ(FormatValueLine({"Enabled", ValueType::Dword, {}, 10}), "\"Enabled\"=dword:0000000a");
  EXPECT_EQ(FormatValueLine({"A", ValueType::String, "x\\y", 0}), "\"A\"=\"x\\\\y\"");
  // Each line fails for one reason: an unquoted name, no digits, nine dword digits, non-hex
  // digits, an unclosed quote, text after the quote, an unknown escape, nothing after the name,
  // and an unknown type prefix.
  for (std::string_view bad : {"Enabled=dword:1", "\"Enabled\"=dword:", "\"Enabled\"=dword:123456789", "\"A\"=dword:xyz",
                               "\"A\"=\"open", "\"A\"=\"x\" trailing", "\"A\"=\"\\q\"", "\"A\"", "\"A\"=hex:00"})
    EXPECT_FALSE(ParseValueLine(bad)) << bad;
}

TEST(RegistryPaths, RootsInShortOrFullSpellingAndEitherSeparator) {
  struct Case {
    std::string path;
    std::uint32_t code;
    Root root;
    std::string subkey;
  };
  // The root must be the whole first name, and HKEY_USERS is not one of the roots kept; subkeys
  // keep their separators as written.
  const Case cases[] = {
      {"HKLM\\Software\\Quillon", 0, Root::LocalMachine, "Software\\Quillon"},
      {"HKEY_LOCAL_MACHINE/Software/Quillon", 0, Root::LocalMachine, "Software/Quillon"},
      {"hkcu\\Software", 0, Root::CurrentUser, "Software"},
      {"HKEY_CURRENT_USER", 0, Root::CurrentUser, ""},
      {"HKXX\\a\\b", kErrorInvalidHandle, {}, ""},
      {"HKEY_USERS\\a", kErrorInvalidHandle, {}, ""},
      {"HKLMSoftware", kErrorInvalidHandle, {}, ""},
  };
  for (const auto& c : cases) {
    auto p = ParseKeyPath(c.path);
    EXPECT_EQ(p ? 0u : p.error(), c.code) << c.path;
    if (!p) continue;
    EXPECT_EQ(p->root, c.root) << c.path;
    EXPECT_EQ(p->subkey, c.subkey) << c.path;
  }
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    // Both roots live under dir_, whose name includes the pid, so separate test processes do not
    // share a registry.
    setenv("HYA_REGISTRY_DIR", dir_.c_str(), 1);
    // Warnings are collected under the mutex, which the test also takes before reading them.
    SetLogSink([this](LogLevel level, std::string_view line) {
      std::lock_guard lock(mutex_);
      if (level == LogLevel::Warning) warnings_.emplace_back(line);
    });
  }
  void TearDown() override {
    SetLogSink(nullptr);
    unsetenv("HYA_REGISTRY_DIR");
    fs::remove_all(dir_);
  }

  // Waits (2 s at most) for the watch to be readable and returns its changes.
  int ChangesAfterWait(Watch& w) {
    pollfd p{w.Fd(), POLLIN, 0};
    // A timeout gives 0 and a failed Changes gives -1.
    if (poll(&p, 1, 2000) <= 0) return 0;
    auto n = w.Changes();
    return n ? *n : -1;
  }

  fs::path dir_ = fs::temp_directory_path() / ("registry_test-" + std::to_string(getpid()));
  std::mutex mutex_;
  std::vector<std::string> warnings_;
};

TEST_F(Registry, KeysAndValuesMatchInAnyCaseAndKeepTheirSpelling) {
  EXPECT_EQ(RootDir(Root::LocalMachine), dir_.string() + "/HKLM");
  EXPECT_EQ(RootDir(Root::CurrentUser), dir_.string() + "/HKCU");
  auto created = Key::Create("HKLM\\Software\\Quillon\\Agent");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->SetString("WorkDir", "/var/lib/hya"), 0u);
  EXPECT_EQ(created->SetDword("Enabled", 1), 0u);

  // Mixed case and mixed separators reach the same folder as the original spelling.
  auto opened = Key::Open("hkey_local_machine/SOFTWARE/quillon\\AGENT");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Dir(), created->Dir());
  EXPECT_EQ(opened->GetString("workdir").value_or("?"), "/var/lib/hya");
  // Writing "ENABLED" replaces "Enabled" and keeps its spelling and position, as the list below
  // shows.
  EXPECT_EQ(opened->SetDword("ENABLED", 0), 0u);
  auto values = opened->Values();
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (std::vector<Value>{{"WorkDir", ValueType::String, "/var/lib/hya", 0},
                                         {"Enabled", ValueType::Dword, {}, 0}}));
  EXPECT_EQ(Key::Create("HKLM\\software\\QUILLON\\agent")->Dir(), created->Dir());
  EXPECT_EQ(Key::Open("HKLM\\Software")->SubKeys().value(), std::vector<std::string>{"Quillon"});

  struct Case {
    std::uint32_t got, want;
  };
  // The list is evaluated in order, so later cases see earlier deletions: WorkDir is gone after
  // DeleteValue, and the key is gone after DeleteKey with differently cased names. HKCU\Software
  // is missing because only HKLM keys were created.
  const Case failures[] = {
      {Key::Open("HKLM\\Software\\Missing").error(), kErrorFileNotFound},
      {Key::Open("HKCU\\Software").error(), kErrorFileNotFound},
      {Key::Open("HKXX\\Software").error(), kErrorInvalidHandle},
      {Key::Create("HKLM\\Software\\..\\..\\etc").error(), kErrorInvalidName},
      {Key::Create("HKLM\\Software\\.values").error(), kErrorInvalidName},
      {opened->GetString("Missing").error(), kErrorFileNotFound},
      {opened->GetString("Enabled").error(), kErrorInvalidData},
      {opened->GetDword("WorkDir").error(), kErrorInvalidData},
      {opened->DeleteValue("missing"), kErrorFileNotFound},
      {opened->DeleteValue("workdir"), 0},
      {opened->GetString("WorkDir").error(), kErrorFileNotFound},
      {DeleteKey(Root::LocalMachine, "Software\\QUILLON"), 0},
      {Key::Open("HKLM\\Software\\Quillon\\Agent").error(), kErrorFileNotFound},
  };
  for (std::size_t i = 0; i < std::size(failures); ++i) EXPECT_EQ(failures[i].got, failures[i].want) << "case " << i;
}

TEST_F(Registry, AMalformedLineIsSkippedWithAWarning) {
  auto key = Key::Create(Root::LocalMachine, "System\\CurrentControlSet\\Control\\Lsa\\FIPSAlgorithmPolicy");
  ASSERT_TRUE(key);
  std::ofstream(key->Dir() + "/.values") << "\"Enabled\"=dword:00000001\r\nEnabled=1\n\n\"Note\"=\"kept\"\n";
  auto values = key->Values();
  ASSERT_TRUE(values);
  EXPECT_EQ(values->size(), 2u);
  EXPECT_EQ(key->GetDword("enabled").value_or(99), 1u);
  std::lock_guard lock(mutex_);
  ASSERT_FALSE(warnings_.empty());
  EXPECT_NE(warnings_[0].find(".values:2: malformed line skipped"), std::string::npos) << warnings_[0];
}

TEST_F(Registry, AWatchSeesOneEventPerChangeAndASubtreeWatchTheKeysBelow) {
  auto key = Key::Create("HKCU\\Software\\Quillon");
  ASSERT_TRUE(key);
  auto flat = Watch::Open(*key, false);
  auto tree = Watch::Open(*key, true);
  ASSERT_TRUE(flat && tree);

  // Each SetDword replaces ".values" with one rename, which both watches report as one change.
  EXPECT_EQ(key->SetDword("a", 1), 0u);
  EXPECT_EQ(ChangesAfterWait(*flat), 1);
  EXPECT_EQ(ChangesAfterWait(*tree), 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(key->SetDword("b", static_cast<std::uint32_t>(i)), 0u);
    EXPECT_EQ(ChangesAfterWait(*flat), 1);
    EXPECT_EQ(ChangesAfterWait(*tree), 1);
  }

  auto sub = Key::Create("HKCU\\Software\\Quillon\\Notifier\\UI");  // two new keys
  ASSERT_TRUE(sub);
  // The flat watch sees only Notifier appear in its key. The tree watch may also count UI,
  // depending on whether Notifier was watched before UI was made.
  EXPECT_EQ(ChangesAfterWait(*flat), 1);
  EXPECT_GE(ChangesAfterWait(*tree), 1);
  EXPECT_EQ(sub->SetString("Lang", "en-US"), 0u);
  EXPECT_EQ(ChangesAfterWait(*tree), 1);
  // Without waiting, the flat watch has nothing, because the value was written two levels below
  // its key.
  EXPECT_EQ(flat->Changes().value_or(-1), 0);  // a flat watch does not see below the key

  // A moved watch keeps the subfolder watches it has gathered.
  Watch other = std::move(*tree);
  EXPECT_EQ(sub->DeleteValue("lang"), 0u);
  EXPECT_EQ(ChangesAfterWait(other), 1);
}

TEST_F(Registry, ConcurrentWritersLoseNothing) {
  auto key = Key::Create("HKLM\\Software\\Quillon");
  ASSERT_TRUE(key);
  // Every thread writes distinct names, so an update lost to a concurrent rewrite would show as
  // fewer than 100 values.
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      // Each writer opens its own Key, in a different case, on the same folder.
      auto mine = Key::Open("hklm\\software\\quillon");
      for (int i = 0; i < kEach; ++i)
        if (!mine || mine->SetDword("v" + std::to_string(t) + "_" + std::to_string(i), static_cast<std::uint32_t>(i)) != 0)
          ++failures;
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  auto values = key->Values();
  ASSERT_TRUE(values);
  EXPECT_EQ(values->size(), static_cast<std::size_t>(kThreads * kEach));
  // The lookup matches "v3_24" in another case.
  EXPECT_EQ(key->GetDword("V3_24").value_or(0), 24u);
}

}  // namespace
}  // namespace hya::platform::registry
