// The plugin installer's rules through its own interface: which packages of
// the bin folder are installed, skipped or removed, the events and the
// heartbeat they leave, and the list of Lua archives.
#include "apps/hya/plugin_installer.hpp"

#include <cstdlib>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "apps/hya/test/log_records.hpp"
#include "apps/hya/test/scratch.hpp"

namespace hya::hosttest {
namespace {

// Expected severities go through the event class's own ToSeverity, from the info log level for
// success and the warning level otherwise. The tuples therefore follow whatever numbers that
// mapping gives and do not hard-code them.
int Severity(bool ok) { return static_cast<int>(HyaCore::CAgentEvent::ToSeverity(ok ? wxLOG_Info : wxLOG_Warning)); }

// Each test gets a scratch folder with bin and etc, HYA_ETC_DIR pointing at etc, and a fresh tree
// whose bin and work paths lie inside the folder. Installers made by Make act on that state, and
// Events, BinFiles and Heartbeat read back what they left.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.path / "bin";
    fs::create_directories(bin_);
    fs::create_directories(dir_.path / "etc");
    // The build-machine marker hyva-bld is created or removed under etc through this variable's
    // folder, so the case table can switch it per run. TearDown unsets it so later tests start
    // without it.
    setenv("HYA_ETC_DIR", (dir_.path / "etc").c_str(), 1);
    dom_.reset(HyaCore::CDom::New(nullptr, nullptr, nullptr, false));
    dom_->SetWx("app.path.bin", wxString::FromUTF8(bin_.string()));
    // Events reads work/diag/events.jsonl, so the work path must point into the scratch folder for
    // the written events to be found and removed between cases.
    dom_->SetWx("app.path.work", wxString::FromUTF8((dir_.path / "work").string()));
  }
  void TearDown() override { unsetenv("HYA_ETC_DIR"); }

  // Each call builds a new installer over the shared tree and bin folder. The app name matters
  // only to ExpandZippath, which puts hya_core/<app>.hye before the common archive.
  CPluginInstaller Make(const std::string& app = "hy_t") {
    return CPluginInstaller(dom_.get(), wxString::FromUTF8(bin_.string()), wxString::FromUTF8(app));
  }
  // A ZIP archive in the bin folder holding the files given (name, text).
  void Package(const std::string& archive, const std::vector<std::pair<std::string, std::string>>& files) {
    // src is emptied first so an archive holds only the files of this call, not ones left from an
    // earlier Package.
    fs::remove_all(dir_.path / "src");
    std::string list;
    for (const auto& [name, text] : files) {
      dir_.Write("src/" + name, text);
      // Each name is single-quoted so the shell passes it as one argument. The cd into src makes
      // zip store names relative to src.
      list += " '" + name + "'";
    }
    std::string cmd = "cd '" + (dir_.path / "src").string() + "' && zip -q '" + (bin_ / archive).string() + "'" + list;
    // ASSERT in a void helper returns from the helper only, so the calling test goes on after a
    // failed zip but the failure is recorded.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // (code, severity, data) of each event written.
  std::vector<std::tuple<int, int, std::string>> Events() const {
    std::vector<std::tuple<int, int, std::string>> out;
    // A missing file leaves the stream failed, so getline stops at once and "no events" reads the
    // same as "no file".
    std::ifstream in(dir_.path / "work" / "diag" / "events.jsonl");
    // The pattern fixes the field order and needs data without double quotes. A line of any other
    // shape is dropped without failing, so a changed format shows up as missing events.
    std::regex line(R"re(\{"code":(\d+),"severity":(\d+),"time":\d+,"jtime":\d+,"data":"([^"]*)"\})re");
    for (std::string text; std::getline(in, text);) {
      std::smatch m;
      if (std::regex_match(text, m, line)) out.emplace_back(std::stoi(m[1]), std::stoi(m[2]), m[3]);
    }
    return out;
  }
  // Only installed and removed count as success for severity. The data is plugin name, base and
  // full archive path joined by '|'. For kEventInstalled, "Feature-GOOD-Linux-1.0" and ".hyp" it
  // gives "GOOD|Feature-GOOD-Linux-1.0|<bin>/Feature-GOOD-Linux-1.0.hyp" with Severity(true).
  std::tuple<int, int, std::string> Event(int code, const std::string& base, const std::string& ext) const {
    const bool ok = code == CPluginInstaller::kEventInstalled || code == CPluginInstaller::kEventRemoved;
    return {code, Severity(ok), CPluginInstaller::PluginName(base).utf8_string() + "|" + base + "|" +
                                    (bin_ / (base + ext)).string()};
  }
  std::set<std::string> BinFiles() const {
    std::set<std::string> out;
    // Only the top level is listed, hidden names and folders included. The set makes the
    // comparison ignore listing order.
    for (const auto& e : fs::directory_iterator(bin_)) out.insert(e.path().filename().string());
    return out;
  }
  bool Heartbeat() const {
    bool now = false;
    // The cases expect false after SetNil, so an unset key is taken as no heartbeat here.
    dom_->Get("hya.HeartbeatNow", now);
    return now;
  }

  Scratch dir_{"hya_host_unit"};
  fs::path bin_;
  std::unique_ptr<HyaCore::CDom> dom_;
};

// The name is the text between the first and second dash, or the whole base when it has no dash.
// "-Lead" gives "Lead" after an empty first part, while "Trail-" and "A--B" give an empty name
// because nothing stands after that dash.
TEST(PluginName, IsTheSecondDashedPartOrTheWholeName) {
  const std::pair<const char*, const char*> cases[] = {
      {"Feature-RELAY-Windows-1.0.0", "RELAY"}, {"Pack-X", "X"}, {"Single", "Single"},
      {"-Lead", "Lead"},                         {"Trail-", ""},  {"A--B", ""},
  };
  for (const auto& [base, name] : cases) EXPECT_EQ(CPluginInstaller::PluginName(base), name) << base;
}

// The pattern is case-sensitive and must match the whole name, so a.HYP and a.hyp.done are left
// out. Hidden files and the folder named folder.hyp are skipped too. Byte order puts "B.hyp"
// (0x42) before "a.hyp" (0x61). A folder that does not exist yields an empty list, not an error.
TEST_F(Installer, ListsMatchingVisibleFilesSortedByTheirBytes) {
  for (const char* name : {"b.hyp", "a.hyp", "B.hyp", ".hidden.hyp", "a.HYP", "a.hyp.done"}) dir_.Write(fs::path("bin") / name, "");
  fs::create_directories(bin_ / "folder.hyp");
  std::vector<wxString> want;
  for (const char* name : {"B.hyp", "a.hyp", "b.hyp"}) want.push_back(wxString::FromUTF8((bin_ / name).string()));
  EXPECT_EQ(CPluginInstaller::ListFiles(wxString::FromUTF8(bin_.string()), "*.hyp"), want);
  EXPECT_TRUE(CPluginInstaller::ListFiles(wxString::FromUTF8((bin_ / "none").string()), "*").empty());
}

TEST_F(Installer, InstallsEachPackageOnceSkippingVmwareOutsideABuildMachine) {
  struct Case {
    const char* name;
    bool build_machine;  // etc/hyva-bld exists
    std::vector<std::string> good, broken;  // package bases (.hyp)
    std::vector<std::tuple<int, std::string>> events;  // code, base
    std::set<std::string> files;                       // the bin folder afterwards
    // Whether hya.HeartbeatNow reads true after the run.
    bool heartbeat;
  } cases[] = {
      {"nothing to do", false, {}, {}, {}, {}, false},
      {"one good, one broken, core leftovers gone",
       false,
       {"Feature-GOOD-Linux-1.0", "Agent-Core-2.0"},
       {"Feature-BAD-Linux-1.0"},
       {{CPluginInstaller::kEventInstallFailed, "Feature-BAD-Linux-1.0"},
        {CPluginInstaller::kEventInstalled, "Feature-GOOD-Linux-1.0"}},
       {"Feature-BAD-Linux-1.0.hyp", "Feature-GOOD-Linux-1.0.hyp.done", "Feature-GOOD-Linux-1.0.txt"},
       true},
      {"vmware alone is deleted unseen", false, {"Feature-VMWARE-Linux-1.0"}, {}, {}, {}, false},
      {"vmware on a build machine", true, {"Feature-VMWARE-Linux-1.0"}, {},
       {{CPluginInstaller::kEventInstalled, "Feature-VMWARE-Linux-1.0"}},
       {"Feature-VMWARE-Linux-1.0.hyp.done", "Feature-VMWARE-Linux-1.0.txt"}, true},
  };
  for (const auto& c : cases) {
    // Bin, work, the marker and the heartbeat key are all reset so no file, event or flag of one
    // case leaks into the next.
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    fs::remove_all(dir_.path / "work");
    fs::remove(dir_.path / "etc" / "hyva-bld");
    dom_->SetNil("hya.HeartbeatNow");
    if (c.build_machine) dir_.Write("etc/hyva-bld", "");
    // Each good package holds one file named <base>.txt, so its presence in bin afterwards proves
    // the package was extracted.
    for (const auto& base : c.good) Package(base + ".hyp", {{base + ".txt", "installed"}});
    // A broken package is plain text with a .hyp name, so opening it as a ZIP fails and it stays
    // in bin.
    for (const auto& base : c.broken) dir_.Write(fs::path("bin") / (base + ".hyp"), "not a zip");
    // The events follow the byte order of the listed packages. "Feature-BAD" sorts before
    // "Feature-GOOD", so the failure event comes first. The Agent-Core package leaves neither an
    // event nor any file.
    Make().InstallNewPlugins();
    std::vector<std::tuple<int, int, std::string>> want;
    for (const auto& [code, base] : c.events) want.push_back(Event(code, base, ".hyp"));
    EXPECT_EQ(Events(), want) << c.name;
    EXPECT_EQ(BinFiles(), c.files) << c.name;
    EXPECT_EQ(Heartbeat(), c.heartbeat) << c.name;
  }
}

// A .hyu archive names bin files to delete. The readable one takes old.txt and then itself. The
// unreadable one stays and gets a remove-failed event. kept.txt is named by no archive and stays.
// The BAD event comes first by byte order.
TEST_F(Installer, RemovalPackagesTakeTheirFilesAndGoWhenTheyCouldBeRead) {
  dir_.Write("bin/kept.txt", "kept");
  dir_.Write("bin/old.txt", "old");
  Package("Feature-OLD-Linux-1.0.hyu", {{"old.txt", "old"}});
  dir_.Write("bin/Feature-BAD-Linux-1.0.hyu", "not a zip");
  Make().UninstallOldPlugins();
  EXPECT_EQ(Events(), (std::vector{Event(CPluginInstaller::kEventRemoveFailed, "Feature-BAD-Linux-1.0", ".hyu"),
                                   Event(CPluginInstaller::kEventRemoved, "Feature-OLD-Linux-1.0", ".hyu")}));
  EXPECT_EQ(BinFiles(), (std::set<std::string>{"Feature-BAD-Linux-1.0.hyu", "kept.txt"}));
  EXPECT_TRUE(Heartbeat());
}

// "hy_t" gets its own archive and then the common one, while "hya" gets hya.hye only once. "other"
// has no own archive, so the list starts with hya.hye, then a.zip before b.zip from the pattern,
// then ext's .hye files. The empty entry adds nothing, and only the literal missing.zip, not the
// unmatched none*.zip, warns. A folder that does not exist adds nothing, and an absolute path is
// kept as given.
TEST_F(Installer, TheArchiveListIsTheAppsOwnThenTheCommonThenTheOptionThenTheExtensions) {
  for (const char* name : {"hya_core/hy_t.hye", "hya_core/hya.hye", "lua/b.zip", "lua/a.zip", "ext/x.hye", "ext/y.hye"})
    dir_.Write(fs::path("bin") / name, "");
  const std::string b = bin_.string();
  struct Case {
    const char* app;
    std::string zip_path;
    const char* ext_dir;
    std::string zippath;  // app.lua.zippath, "nil" when not set
    std::vector<std::string> log;
  } cases[] = {
      {"hy_t", "", "", b + "/hya_core/hy_t.hye;" + b + "/hya_core/hya.hye", {}},
      {"hya", "", "", b + "/hya_core/hya.hye", {}},
      {"other", "lua/*.zip;;none*.zip;missing.zip", "ext",
       b + "/hya_core/hya.hye;" + b + "/lua/a.zip;" + b + "/lua/b.zip;" + b + "/ext/x.hye;" + b + "/ext/y.hye",
       {"Warning: missing.zip: no matches"}},
      {"other", "", "no_such_folder", b + "/hya_core/hya.hye", {}},
      {"hya", b + "/lua/a.zip", "", b + "/hya_core/hya.hye;" + b + "/lua/a.zip", {}},
  };
  for (const auto& c : cases) {
    // The key is cleared per case so a value from an earlier case cannot pass for this one.
    dom_->SetNil("app.lua.zippath");
    // A new recorder per case, so each case is checked against only the lines its own call logged.
    LogRecords log;
    Make(c.app).ExpandZippath(wxString::FromUTF8(c.zip_path), c.ext_dir);
    EXPECT_EQ(dom_->GetWxString("app.lua.zippath").utf8_string(), c.zippath) << c.app << " " << c.zip_path;
    EXPECT_EQ(log.lines(), c.log) << c.app << " " << c.zip_path;
  }
  // With hya_core gone and no pattern or folder given, not even the common archive is listed, so
  // the key stays empty.
  fs::remove_all(bin_ / "hya_core");
  dom_->SetNil("app.lua.zippath");
  Make().ExpandZippath("", "");
  EXPECT_TRUE(dom_->GetWxString("app.lua.zippath").empty());
}

}  // namespace
}  // namespace hya::hosttest
