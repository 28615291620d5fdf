// Plugin packages and the list of Lua archives, as a start with
// install_plugins leaves them in the bin folder, the events and the tree.
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "apps/hya/test/app_module.hpp"
#include "apps/hya/test/harness.hpp"

// Spawned sleepers get the test's own environment through this.
extern char** environ;

namespace hya::hosttest {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// hy_t.lua is put in bin, and each test runs hya_console as a separate process. The tests then
// check the bin folder, the events file and the log that the run leaves in the install.
class Plugins : public ::testing::Test {
 protected:
  void SetUp() override { in_.Write(in_.bin / "hy_t.lua", kAppModule); }

  // hya_console -a hy_t -w <work> ARGS... -d case=keys, printing the keys.
  Outcome Run(std::vector<std::string> args, const std::string& keys = "hya.HeartbeatNow") {
    // The program prints each requested key as "key=value\n", with nil for an unset one, which the
    // tests look for in out. The outcome also gives the exit code and stderr.
    std::vector<std::string> argv = {(in_.bin / "hya_console").string(), "-a", "hy_t", "-w", in_.work.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-d", "case=keys", "-d", "keys=" + keys});
    return RunProgram(argv, in_.Env());
  }
  // A ZIP made by the zip tool in <root>/src from the files given (name, text).
  void Package(const fs::path& archive, const std::vector<std::pair<std::string, std::string>>& files,
               const std::string& names = "") {
    fs::remove_all(in_.root / "src");
    // When names are given they replace the generated list, which lets a test pass zip options
    // such as -X or a name like ../outside. The files are still written.
    std::string list = names;
    for (auto& [name, text] : files) {
      in_.Write(in_.root / "src" / name, text);
      if (names.empty()) list += " '" + name + "'";
    }
    std::string cmd = "cd '" + (in_.root / "src").string() + "' && zip -q '" + archive.string() + "' " + list;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // (code, severity, data) of each event written.
  std::vector<std::tuple<int, int, std::string>> Events() const {
    std::vector<std::tuple<int, int, std::string>> out;
    fs::path file = in_.work / "diag" / "events.jsonl";
    // Runs that neither install nor remove anything may write no events file, which gives an empty
    // list.
    if (!fs::exists(file)) return out;
    std::string text = in_.Read(file);
    std::regex line(R"re(\{"code":(\d+),"severity":(\d+),"time":\d+,"jtime":\d+,"data":"([^"]*)"\})re");
    // Every event object anywhere in the text is collected, not only whole lines.
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
      out.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]), (*it)[3]);
    return out;
  }
  std::string Log() const { return in_.Read(in_.work / "diag" / "hy_t.log"); }
  std::string Data(const std::string& name, const std::string& base) const {
    return name + "|" + base + "|" + (in_.bin / base).string() + fs::path(base).extension().string();
  }

  Install in_;
};

using Event = std::tuple<int, int, std::string>;

// a-X-1 is extracted before a-Y-1 although packaged second, since X sorts before Y, and the events
// come in that order. Agent-Core-old.bin goes but agent-core.keep stays, because the match is
// case-sensitive. sub/x2.txt shows that folders inside a package are created.
TEST_F(Plugins, PackagesAreExtractedInOrderAndMarkedDone) {
  Package(in_.bin / "a-Y-1.hyp", {{"y.txt", "why"}});
  Package(in_.bin / "a-X-1.hyp", {{"x.txt", "ex"}, {"sub/x2.txt", "ex2"}});
  in_.Write(in_.bin / "Agent-Core-old.bin", "old");
  in_.Write(in_.bin / "agent-core.keep", "other case");
  auto o = Run({"-i"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(Has(o.out, "hya.HeartbeatNow=true\n")) << o.out;
  EXPECT_EQ(in_.Read(in_.bin / "x.txt"), "ex");
  EXPECT_EQ(in_.Read(in_.bin / "sub/x2.txt"), "ex2");
  EXPECT_EQ(in_.Read(in_.bin / "y.txt"), "why");
  for (const char* p : {"a-X-1.hyp.done", "a-Y-1.hyp.done", "agent-core.keep"}) EXPECT_TRUE(fs::exists(in_.bin / p)) << p;
  for (const char* p : {"a-X-1.hyp", "a-Y-1.hyp", "Agent-Core-old.bin"}) EXPECT_FALSE(fs::exists(in_.bin / p)) << p;
  EXPECT_EQ(Events(), (std::vector<Event>{{5101, 3, "X|a-X-1|" + (in_.bin / "a-X-1.hyp").string()},
                                          {5101, 3, "Y|a-Y-1|" + (in_.bin / "a-Y-1.hyp").string()}}));
  // Without the switch nothing is installed.
  Package(in_.bin / "a-Z-1.hyp", {{"z.txt", "zed"}});
  // Without -i the new package is neither extracted nor renamed.
  Run({});
  EXPECT_TRUE(fs::exists(in_.bin / "a-Z-1.hyp"));
  EXPECT_FALSE(fs::exists(in_.bin / "z.txt"));
}

TEST_F(Plugins, AFailedPackageStaysAndARemovalPackageDeletesItsFiles) {
  Package(in_.root / "whole.zip", {{"t.txt", std::string(5000, 't')}});
  std::string whole = in_.Read(in_.root / "whole.zip");
  // The first half of a valid archive keeps its start but loses the end of the ZIP, so extraction
  // fails. Nothing is written from it, and the package stays with a failure event.
  in_.Write(in_.bin / "Feature-BAD-Linux-2.hyp", whole.substr(0, whole.size() / 2));
  in_.Write(in_.bin / "gone1.txt", "1");
  in_.Write(in_.bin / "gone2.txt", "2");
  // Only the entry names of a removal package matter, so empty contents name gone1.txt and
  // gone2.txt for deletion.
  Package(in_.bin / "r-OLD-1.hyu", {{"gone1.txt", ""}, {"gone2.txt", ""}});
  // zip stores "../outside" as given; from the bin folder it names <bin>/../outside.
  in_.Write(in_.root / "outside", "");
  in_.Write(in_.bin.parent_path() / "outside", "keep");
  in_.Write(in_.bin / "kept.txt", "k");
  // The ESC package names a path outside bin. None of its files is deleted, not even kept.txt
  // inside bin, and the package stays.
  Package(in_.bin / "r-ESC-1.hyu", {{"kept.txt", ""}}, "kept.txt ../outside");
  auto o = Run({"-i"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(Has(o.out, "hya.HeartbeatNow=true\n")) << o.out;
  EXPECT_TRUE(fs::exists(in_.bin / "Feature-BAD-Linux-2.hyp"));
  EXPECT_FALSE(fs::exists(in_.bin / "t.txt"));
  EXPECT_FALSE(fs::exists(in_.bin / "gone1.txt"));
  EXPECT_FALSE(fs::exists(in_.bin / "gone2.txt"));
  EXPECT_FALSE(fs::exists(in_.bin / "r-OLD-1.hyu"));
  EXPECT_EQ(in_.Read(in_.bin.parent_path() / "outside"), "keep");
  EXPECT_EQ(in_.Read(in_.bin / "kept.txt"), "k");
  EXPECT_TRUE(fs::exists(in_.bin / "r-ESC-1.hyu"));
  // Removal events come before the failed install's, so removals run first. Among them ESC sorts
  // before OLD by byte order.
  EXPECT_EQ(Events(), (std::vector<Event>{{5106, 2, "ESC|r-ESC-1|" + (in_.bin / "r-ESC-1.hyu").string()},
                                          {5105, 3, "OLD|r-OLD-1|" + (in_.bin / "r-OLD-1.hyu").string()},
                                          {5102, 2, "BAD|Feature-BAD-Linux-2|" +
                                                        (in_.bin / "Feature-BAD-Linux-2.hyp").string()}}));
}

// Only top-level Agent-Core names are removed. Files in sub are not looked at and hidden packages
// are ignored, so no event is written and no heartbeat set.
TEST_F(Plugins, WithoutPackagesOnlyAgentCoreFilesGo) {
  in_.Write(in_.bin / "Agent-Core", "a");
  in_.Write(in_.bin / "Agent-Core.x.y", "b");
  fs::create_directories(in_.bin / "sub");
  in_.Write(in_.bin / "sub" / "p-X-1.hyp", "not looked at");
  in_.Write(in_.bin / ".h-X-1.hyp", "hidden");
  auto o = Run({"-i"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(Has(o.out, "hya.HeartbeatNow=nil\n")) << o.out;
  EXPECT_FALSE(fs::exists(in_.bin / "Agent-Core"));
  EXPECT_FALSE(fs::exists(in_.bin / "Agent-Core.x.y"));
  EXPECT_TRUE(fs::exists(in_.bin / ".h-X-1.hyp"));
  EXPECT_TRUE(Events().empty());
}

// Without the build marker a vmware package is deleted unextracted, without event or heartbeat but
// with a log line. Once the marker exists in the install's etc folder, the same package installs
// normally.
TEST_F(Plugins, AVmwarePackageNeedsTheBuildMarker) {
  Package(in_.bin / "p-VMWARE-1.hyp", {{"vm.txt", "vm"}});
  auto o = Run({"-i"});
  EXPECT_TRUE(Has(o.out, "hya.HeartbeatNow=nil\n")) << o.out;
  EXPECT_FALSE(fs::exists(in_.bin / "p-VMWARE-1.hyp"));
  EXPECT_FALSE(fs::exists(in_.bin / "vm.txt"));
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(Has(Log(), "Skip to install vmware plugin in agent mode.")) << Log();

  in_.Write(in_.etc / "hyva-bld", "");
  Package(in_.bin / "p-VMWARE-1.hyp", {{"vm.txt", "vm"}});
  o = Run({"-i"});
  EXPECT_TRUE(Has(o.out, "hya.HeartbeatNow=true\n")) << o.out;
  EXPECT_EQ(in_.Read(in_.bin / "vm.txt"), "vm");
  EXPECT_EQ(Events(), (std::vector<Event>{{5101, 3, "VMWARE|p-VMWARE-1|" + (in_.bin / "p-VMWARE-1.hyp").string()}}));
}

// Linux refuses to open a running executable for writing. The new hyvp can therefore land only by
// replacing the file, and the running copy stays alive.
TEST_F(Plugins, APackageReplacesARunningExecutable) {
  fs::copy_file("/bin/sleep", in_.bin / "hyvp");
  std::string path = (in_.bin / "hyvp").string();
  char* argv[] = {path.data(), const_cast<char*>("30"), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  Package(in_.bin / "p-RELAY-1.hyp", {{"hyvp", "#!/bin/sh\nexit 0\n"}});
  auto o = Run({"-i"});
  int status = 0;
  // WNOHANG returns 0 while the child still runs, so this records that the install did not end it.
  bool alive = waitpid(pid, &status, WNOHANG) == 0;
  // Killed and reaped whatever the outcome, so no child outlives the test.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  EXPECT_TRUE(alive);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(in_.Read(in_.bin / "hyvp"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(Events(), (std::vector<Event>{{5101, 3, "RELAY|p-RELAY-1|" + (in_.bin / "p-RELAY-1.hyp").string()}}));
}

// Hostile packages: modes that would open the program folder to other
// users, and a package whose second file is corrupt, which must leave the
// folder as it was and stay to be tried again.
TEST_F(Plugins, PackagesCannotOpenTheFolderAndOneFailingPartWayLeavesItAsItWas) {
  fs::remove_all(in_.root / "src");
  const std::pair<const char*, fs::perms> hostile[] = {{"open.txt", fs::perms(0666)},
                                                      {"tool", fs::perms(0777)},
                                                      {"setuid", fs::perms(04755)}};
  // Each file gets the mode it would carry into the archive, since zip stores Unix modes.
  for (auto [name, mode] : hostile) {
    in_.Write(in_.root / "src" / name, name);
    fs::permissions(in_.root / "src" / name, mode);
  }
  std::string cmd = "cd '" + (in_.root / "src").string() + "' && zip -q '" + (in_.bin / "p-MODES-1.hyp").string() +
                    "' open.txt tool setuid";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  Package(in_.root / "half.zip", {{"first.txt", "first"}, {"second.txt", std::string(3000, 's')}},
          "-X first.txt second.txt");
  std::string half = in_.Read(in_.root / "half.zip");
  std::size_t second = half.find("second.txt");
  ASSERT_NE(second, std::string::npos);
  // 10 is the length of "second.txt", so this flips a byte 8 past its name in the local header.
  // Because -X keeps extra fields out, the compressed data starts right after the name.
  half[second + 10 + 8] ^= 0x55;  // inside its compressed data: its CRC fails
  in_.Write(in_.bin / "p-HALF-1.hyp", half);
  // Extracting the package's first file would overwrite this text. It must survive, so a package
  // that fails part-way changes nothing.
  in_.Write(in_.bin / "first.txt", "installed before");

  auto o = Run({"-i"});
  EXPECT_EQ(o.code, 0) << o.err;
  for (auto [name, mode] : hostile) {
    auto perms = fs::status(in_.bin / name).permissions();
    // For example, 04755 must keep the owner's rwx but lose setuid, and 0666 the group and other
    // write bits.
    EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write | fs::perms::set_uid), fs::perms::none)
        << name;
    EXPECT_EQ(perms & fs::perms::owner_all, mode & fs::perms::owner_all) << name;
  }
  EXPECT_EQ(in_.Read(in_.bin / "first.txt"), "installed before");
  EXPECT_FALSE(fs::exists(in_.bin / "second.txt"));
  EXPECT_TRUE(fs::exists(in_.bin / "p-HALF-1.hyp"));
  // A leftover name containing ".txt." would be a partly written copy of one of the package's
  // files.
  for (const auto& e : fs::directory_iterator(in_.bin))
    EXPECT_EQ(e.path().filename().string().find(".txt."), std::string::npos) << "a temporary file left: " << e.path();
  // HALF sorts before MODES, so its failure event comes first.
  EXPECT_EQ(Events(), (std::vector<Event>{{5102, 2, "HALF|p-HALF-1|" + (in_.bin / "p-HALF-1.hyp").string()},
                                          {5101, 3, "MODES|p-MODES-1|" + (in_.bin / "p-MODES-1.hyp").string()}}));
}

TEST_F(Plugins, AnUnreadablePackageFails) {
  // File modes do not stop root from reading, so the failure cannot be produced there.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Package(in_.bin / "p-U-1.hyp", {{"u.txt", "u"}});
  fs::permissions(in_.bin / "p-U-1.hyp", fs::perms::none);
  Run({"-i"});
  EXPECT_TRUE(fs::exists(in_.bin / "p-U-1.hyp"));
  EXPECT_EQ(Events(), (std::vector<Event>{{5102, 2, "U|p-U-1|" + (in_.bin / "p-U-1.hyp").string()}}));
  EXPECT_TRUE(Has(Log(), "Plugin file '" + (in_.bin / "p-U-1.hyp").string() + "' isn't readable")) << Log();
}

// Expected lists are relative to bin and are turned into canonical absolute paths before
// comparing. ".h.zip" is hidden and two.txt is no .hye, so both are left out. In "missing" only
// the literal name warns, not the unmatched pattern. "$HYA_ETC_DIR/v?zip" shows that variables
// expand and that ? matches the dot. A.ZIP shows the match is case-sensitive.
TEST_F(Plugins, TheZippathListsArchivesInOrder) {
  const fs::path core = in_.bin / "hya_core";
  struct Case {
    std::string name;
    std::vector<std::string> files;  // relative to the bin folder
    std::vector<std::string> args;
    std::string app = "hy_t";
    std::string zippath;  // ';' list relative to the bin folder, "nil" for none
    std::vector<std::string> log, not_log;
  };
  const std::string root = in_.root.string();
  const Case cases[] = {
      {"order",
       {"hya_core/hy_t.hye", "hya_core/hya.hye", "lib/b.zip", "lib/a.zip", "lib/.h.zip", "ext/one.hye", "ext/two.txt",
        "../../../abs/c.zip"},
       {"-z", "lib/*.zip;;" + root + "/abs/c.zip", "-e", "ext"},
       "hy_t",
       "hya_core/hy_t.hye;hya_core/hya.hye;lib/a.zip;lib/b.zip;../../../abs/c.zip;ext/one.hye"},
      {"hya once", {"hya_core/hya.hye"}, {}, "hya", "hya_core/hya.hye"},
      {"missing", {}, {"-z", "lib/missing.zip;lib/*.zip"}, "hy_t", "nil", {"Warning: lib/missing.zip: no matches"},
       {"lib/*.zip: no matches"}},
      {"variables", {"../../../etc/v.zip"}, {"-z", "$HYA_ETC_DIR/v?zip"}, "hy_t", "../../../etc/v.zip"},
      {"case", {"lib/A.ZIP"}, {"-z", "lib/*.zip"}, "hy_t", "nil"},
  };
  for (const auto& c : cases) {
    fs::remove_all(core);
    fs::remove_all(in_.bin / "lib" / "x");
    for (const auto& f : c.files) in_.Write(in_.bin / f, "PK");
    // The module is written under each case's app name, since "hya once" runs app hya.
    in_.Write(in_.bin / (c.app + ".lua"), kAppModule);
    std::vector<std::string> argv = {(in_.bin / "hya_console").string(), "-a", c.app, "-w", in_.work.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"-d", "case=keys", "-d", "keys=app.lua.zippath"});
    // The log is removed so log checks see only this run.
    fs::remove(in_.work / "diag" / (c.app + ".log"));
    auto o = RunProgram(argv, in_.Env());
    std::string want = c.zippath;
    if (want != "nil") {
      std::string full;
      // Splits on ';'; "a;b" gives at=0,end=1 and then at=2,end=3, after which at=4 is past the
      // size and the loop stops.
      for (size_t at = 0; at <= want.size();) {
        size_t end = want.find(';', at);
        if (end == std::string::npos) end = want.size();
        // weakly_canonical resolves the ".." parts, so an entry written relative to bin compares
        // equal to the absolute path printed.
        full += (full.empty() ? "" : ";") + fs::weakly_canonical(in_.bin / want.substr(at, end - at)).string();
        at = end + 1;
      }
      want = full;
    }
    EXPECT_TRUE(Has(o.out, "app.lua.zippath=" + want + "\n")) << c.name << ": " << o.out << o.err;
    std::string log = in_.Read(in_.work / "diag" / (c.app + ".log"));
    for (const auto& l : c.log) EXPECT_TRUE(Has(log, l)) << c.name << ": " << log;
    for (const auto& l : c.not_log) EXPECT_FALSE(Has(log, l)) << c.name << ": " << log;
    // Each case's files are removed so later cases cannot match them.
    for (const auto& f : c.files) fs::remove(in_.bin / f);
  }
}

// No hy_m.lua lies in bin, so the module can only come from hya_core/hy_m.hye. The exit code 3 is
// what its main returns.
TEST_F(Plugins, TheApplicationModuleRunsFromTheCoreArchive) {
  in_.Write(in_.root / "src" / "hy_m.lua", "return { main = function() io.write('from hye\\n') return 3 end }\n");
  fs::create_directories(in_.bin / "hya_core");
  ASSERT_EQ(std::system(("cd '" + (in_.root / "src").string() + "' && zip -q '" + (in_.bin / "hya_core/hy_m.hye").string() +
                         "' hy_m.lua")
                            .c_str()),
            0);
  auto o = RunProgram({(in_.bin / "hya_console").string(), "-a", "hy_m", "-w", in_.work.string()}, in_.Env());
  EXPECT_EQ(o.code, 3) << o.err;
  EXPECT_EQ(o.out, "from hye\n");
}

// A copy of /bin/sleep started by the test from path, killed and reaped at the end.
struct Sleeper {
  pid_t pid = -1;
  int status = 0;
  bool reaped = false;
  // A file already at path is kept, so a test can place its own executable there. A failed spawn
  // leaves pid at -1, which callers assert against.
  explicit Sleeper(const fs::path& path) {
    fs::create_directories(path.parent_path());
    if (!fs::exists(path)) fs::copy_file("/bin/sleep", path);
    std::string p = path.string();
    char* argv[] = {p.data(), const_cast<char*>("60"), nullptr};
    if (posix_spawn(&pid, p.c_str(), nullptr, nullptr, argv, environ) != 0) pid = -1;
  }
  // reaped guards against waiting again on a pid already collected. WNOHANG returns 0 while it
  // still runs.
  bool Running() { return !reaped && waitpid(pid, &status, WNOHANG) == 0; }
  // Reaps it when it has ended; true then.
  bool Ended() {
    // Once reaped, status holds how it ended, for the WIFSIGNALED checks.
    if (!reaped && waitpid(pid, &status, WNOHANG) == pid) reaped = true;
    return reaped;
  }
  ~Sleeper() {
    // Killed and reaped only if still owned, so a child the program already ended is not waited on
    // twice.
    if (pid > 0 && !reaped) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
};

class Relay : public Plugins {
 protected:
  // Pid files go under work/relay as <name>.pid.
  fs::path relay() const { return in_.work / "relay"; }
  void PidFile(const std::string& name, const std::string& text) { in_.Write(relay() / (name + ".pid"), text); }
};

TEST_F(Relay, WithoutPidFilesNothingIsLogged) {
  auto o = Run({"-i"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(Has(Log(), "pid")) << Log();
  EXPECT_FALSE(Has(Log(), "Shutdown")) << Log();
}

TEST_F(Relay, AnInvalidPidFileMovesTheLockedExecutableAsideForTheNextBoot) {
  const fs::path conf = in_.etc / "tmpfiles.d" / "hya-pending-delete.conf";
  for (int round = 0; round < 2; ++round) {
    PidFile("hyvp", "0\n");
    in_.Write(in_.bin / "hyvp", "old hyvp");
    Package(in_.bin / "p-RELAY-1.hyp", {{"relay.txt", "r"}});
    auto o = Run({"-i"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_FALSE(fs::exists(relay() / "hyvp.pid"));
    EXPECT_FALSE(fs::exists(in_.bin / "hyvp"));
    EXPECT_EQ(in_.Read(in_.bin / "hyvp.old"), "old hyvp");
    std::string log = Log();
    for (const std::string& line : std::vector<std::string>
         {"Warning: Invalid hyvp process ID(0).", "Error: Shutdown hyvp fails",
          "Error: zombie process hyvp or nginx is detected, need reboot system to complete upgrade.",
          "(pid=0) in " + (relay() / "hyvp.pid").string() + " is invalid. Successfully deleted the pid file."})
      EXPECT_TRUE(Has(log, line)) << line << "\n" << log;
    EXPECT_FALSE(Has(log, "Shutdown nginx fails")) << log;
  }
  // One line however often it was asked for.
  EXPECT_EQ(in_.Read(conf), "r \"" + (in_.bin / "hyvp.old").string() + "\"\n");
  auto done = RunProgram({"/usr/bin/systemd-tmpfiles", "--remove", conf.string()}, in_.Env());
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_FALSE(fs::exists(in_.bin / "hyvp.old"));
}

TEST_F(Relay, OnlyAProcessStartedFromTheBinFolderIsKilled) {
  struct Case {
    std::string name;
    fs::path exe;
    bool killed;
  };
  std::string bin = in_.bin.string();
  // "bin2" starts with the bin path without lying inside bin, and its process must survive.
  const Case cases[] = {
      {"elsewhere", in_.root / "other" / "hyvp", false},
      {"bin2", fs::path(bin + "2") / "hyvp", false},
      {"bin", in_.bin / "hyvp", true},
  };
  for (const auto& c : cases) {
    Sleeper s(c.exe);
    ASSERT_GT(s.pid, 0);
    // Leading space and trailing newline show the pid is still read from a loosely written file.
    PidFile("hyvp", " " + std::to_string(s.pid) + "\n");
    auto o = Run({"-i"});
    EXPECT_EQ(o.code, 0) << c.name << o.err;
    EXPECT_FALSE(fs::exists(relay() / "hyvp.pid")) << c.name;
    std::string log = Log();
    EXPECT_FALSE(Has(log, "Shutdown hyvp fails")) << c.name << log;
    if (c.killed) {
      EXPECT_TRUE(s.Ended()) << c.name;  // KillProcess waited for the end
      EXPECT_TRUE(WIFSIGNALED(s.status) && WTERMSIG(s.status) == SIGKILL) << c.name;
      EXPECT_TRUE(Has(log, "hyvp process (pid=" + std::to_string(s.pid) + ") is terminated.")) << log;
    } else {
      EXPECT_TRUE(s.Running()) << c.name;
      EXPECT_TRUE(Has(log, "(pid=" + std::to_string(s.pid) + ") might not be the hyvp process. cmd: ")) << log;
    }
    fs::remove(in_.work / "diag" / "hy_t.log");
  }
}

// Each case starts a sleeper as bin/nginx and then puts a shell helper over that path. The program
// runs the helper with -s quit and waits for the sleeper's pid to end.
TEST_F(Relay, TheWebServerIsAskedToQuitAndAwaited) {
  struct Case {
    std::string name;
    std::string helper_action;  // what the helper does on -s quit
    bool ok;
  };
  const Case cases[] = {
      {"quits", "kill \"$(cat '" + (relay() / "nginx.pid").string() + "')\"; exit 0", true},
      {"fails", "exit 1", false},
      {"stays", "exit 0", false},  // says it quit, but the server runs on past the wait
  };
  const fs::path args = in_.root / "nginx-args";
  for (const auto& c : cases) {
    fs::remove(in_.bin / "nginx");
    Sleeper s(in_.bin / "nginx");
    ASSERT_GT(s.pid, 0);
    // The helper takes the program's place, as a package would put it.
    in_.Write(in_.root / "helper", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args.string() + "'\n" + c.helper_action + "\n");
    fs::permissions(in_.root / "helper", fs::perms::owner_all);
    // Renaming over the running file's path works where writing into it would not.
    fs::rename(in_.root / "helper", in_.bin / "nginx");
    PidFile("nginx", std::to_string(s.pid));
    fs::remove(args);
    auto o = Run({"-i"});
    EXPECT_EQ(o.code, 0) << c.name << o.err;
    EXPECT_EQ(in_.Read(args), "-p\n" + relay().string() + "/\n-c\n" + (relay() / "nginx.conf").string() + "\n-s\nquit\n")
        << c.name;
    std::string log = Log();
    std::string pid = std::to_string(s.pid);
    EXPECT_EQ(Has(log, "Web server (pid=" + pid + ") is terminated."), c.ok) << c.name << log;
    EXPECT_EQ(Has(log, "Warning: Could not shutdown web server (pid=" + pid + ")"), !c.ok) << c.name << log;
    EXPECT_EQ(Has(log, "Error: Shutdown nginx fails"), !c.ok) << c.name << log;
    if (c.ok) {
      EXPECT_TRUE(s.Ended()) << c.name;
      // The helper's kill sends the default SIGTERM, unlike the SIGKILL used for hyvp.
      EXPECT_TRUE(WIFSIGNALED(s.status) && WTERMSIG(s.status) == SIGTERM) << c.name;
      EXPECT_FALSE(fs::exists(relay() / "nginx.pid"));
    }
    fs::remove(in_.work / "diag" / "hy_t.log");
    fs::remove(relay() / "nginx.pid");
  }
}

}  // namespace
}  // namespace hya::hosttest
