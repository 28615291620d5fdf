// Interactive runs of the host and the settings it gives the Lua application.
#include <csignal>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "apps/hya/test/app_module.hpp"
#include "apps/hya/test/harness.hpp"
#include "platform/testing/quiet_run.hpp"

namespace hya::hosttest {
namespace {

// Each test gets a fresh Install. SetUp writes the test module as hy_t.lua into bin, where "-a
// hy_t" finds it.
class Host : public ::testing::Test {
 protected:
  void SetUp() override { in_.Write(in_.bin / "hy_t.lua", kAppModule); }

  // hya_console -a hy_t -w <work> ARGS...
  Outcome Console(std::vector<std::string> args, std::map<std::string, std::string> extra_env = {}) {
    // The test's arguments follow the fixed prefix, and extra_env values replace those of
    // Install::Env.
    std::vector<std::string> argv = {(in_.bin / "hya_console").string(), "-a", "hy_t", "-w", in_.work.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = in_.Env();
    for (auto& [k, v] : extra_env) env[k] = v;
    return RunProgram(argv, env);
  }
  // The values of the keys as main sees them, one "key=value" line each.
  Outcome Keys(const std::string& keys, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // The two domain variables go after the test's own arguments. Key names are separated by '|',
    // and the module prints one "key=value" line for each.
    args.insert(args.end(), {"-d", "case=keys", "-d", "keys=" + keys});
    return Console(args, env);
  }
  // The disk log lies in the work folder's diag folder and is named after the application.
  std::string Log() const { return in_.Read(in_.work / "diag" / "hy_t.log"); }

  Install in_;
};

// An empty part is always found, so an empty expectation always passes.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(Host, TheExitStatusFollowsTheModule) {
  struct Case {
    std::string name;
    int code;
    std::vector<std::string> out, not_out;
    std::string err;
  };
  // case= selects a branch in the test module. For example, "seven" prints main, exits 7 and skips
  // shutdown, and "initfail" exits 4 before main.
  const Case cases[] = {
      {"nomain", 0, {"init\n", "shutdown\n"}, {"main\n"}, ""},
      {"true", 0, {"main\n", "shutdown\n"}, {}, ""},
      {"text", 0, {"shutdown\n"}, {}, ""},
      {"seven", 7, {"main\n"}, {"shutdown\n"}, ""},
      {"initfail", 4, {"init\n"}, {"main\n", "shutdown\n"}, ""},
      {"three", 3, {"main\n"}, {"shutdown\n"}, ""},
      {"error", 2, {"main\n"}, {"shutdown\n"}, "boom in main"},
  };
  for (const auto& c : cases) {
    auto o = Console({"-d", "case=" + c.name});
    EXPECT_EQ(o.code, c.code) << c.name << "\n" << o.err;
    for (const auto& part : c.out) EXPECT_TRUE(Has(o.out, part)) << c.name << ": " << o.out;
    for (const auto& part : c.not_out) EXPECT_FALSE(Has(o.out, part)) << c.name << ": " << o.out;
    // Only the "error" case has non-empty err; for the others this check always holds.
    EXPECT_TRUE(Has(o.err, c.err)) << c.name << ": " << o.err;
  }
  // A module name with no file behind it gives status 2 and a not-found message.
  std::vector<std::string> argv = {(in_.bin / "hya_console").string(), "-a", "hy_missing", "-w", in_.work.string()};
  auto missing = RunProgram(argv, in_.Env());
  EXPECT_EQ(missing.code, 2);
  EXPECT_TRUE(Has(missing.err, "module 'hy_missing' not found")) << missing.err;
}

TEST_F(Host, AnApplicationNameCannotChangeTheLoadingChunk) {
  // Names that close a long bracket of any level, or a quoted string.
  for (std::string name : {"hy]]) error(9) --", "hy]=]]==]x", "hy\"]] x"}) {
    // The file carries the same characters, so it must be found under the literal name.
    in_.Write(in_.bin / (name + ".lua"), "return { main = function() io.write('loaded\\n') return 4 end }\n");
    std::vector<std::string> argv = {(in_.bin / "hya_console").string(), "-a", name, "-w", in_.work.string()};
    auto o = RunProgram(argv, in_.Env());
    EXPECT_EQ(o.code, 4) << name << "\n" << o.err;
    EXPECT_EQ(o.out, "loaded\n") << name;
  }
}

TEST_F(Host, TheArgTableCountsFromTheDoubleDash) {
  std::string exe = (in_.bin / "hya_console").string(), work = in_.work.string();
  // arg[0] is the application name. Negative indexes hold every host argument before "--" in
  // order, starting at -7 for the executable, and positive indexes hold what follows "--". Without
  // "--" there are no positive entries.
  auto with = Console({"-d", "case=args", "--", "x", "y z"});
  EXPECT_EQ(with.out, "init\nmain\narg[-7]=" + exe + "\narg[-6]=-a\narg[-5]=hy_t\narg[-4]=-w\narg[-3]=" + work +
                          "\narg[-2]=-d\narg[-1]=case=args\narg[0]=hy_t\narg[1]=x\narg[2]=y z\nshutdown\n");
  auto without = Console({"-d", "case=args"});
  EXPECT_EQ(without.out, "init\nmain\narg[-7]=" + exe + "\narg[-6]=-a\narg[-5]=hy_t\narg[-4]=-w\narg[-3]=" + work +
                             "\narg[-2]=-d\narg[-1]=case=args\narg[0]=hy_t\nshutdown\n");
}

TEST_F(Host, TheUnitTestPathReachesHyaunitWhole) {
  // The hyaunit stub prints the path it gets and returns unitret as the exit status, or 0 when
  // unitret is unset.
  in_.Write(in_.bin / "hyaunit.lua",
            "return function(path) io.write('unit:', path, '\\n') return tonumber(dom:Get('unitret') or '0') end\n");
  // A path no chunk text may be built from: quotes, a backslash, a line end, a closing bracket.
  fs::path script = in_.root / "t\\x\"); os.exit(9) --]]\n.lua";
  in_.Write(script, "-- a test\n");
  auto o = Console({"-u", script.string(), "-d", "unitret=5"});
  // Status 5 comes from the stub, and the output ends after the unit line, with neither main nor
  // shutdown.
  EXPECT_EQ(o.code, 5) << o.err;
  EXPECT_EQ(o.out, "init\nunit:" + script.string() + "\n");
  // The pattern reaches hyaunit as written even though a .lua file exists in root, and the run
  // then ends with shutdown.
  auto wild = Console({"-u", (in_.root / "*.lua").string()});
  EXPECT_EQ(wild.code, 0) << wild.err;
  EXPECT_TRUE(Has(wild.out, "unit:" + (in_.root / "*.lua").string() + "\nshutdown\n")) << wild.out;
  // A missing script is reported on stderr, and the run goes on to main.
  auto missing = Console({"-u", (in_.root / "none.lua").string()});
  EXPECT_TRUE(Has(missing.err, (in_.root / "none.lua").string() + ": not found")) << missing.err;
  EXPECT_TRUE(Has(missing.out, "main\n")) << missing.out;
}

TEST_F(Host, TheApplicationModuleComesFromAZip) {
  // The package's init.lua and a submodule required by dotted name must both be read from the
  // archive given with -z.
  in_.Write(in_.root / "zip" / "hy_z" / "init.lua",
            "return { main = function() io.write('zipped main ', require('hy_z.part').word, '\\n') return 6 end }\n");
  in_.Write(in_.root / "zip" / "hy_z" / "part.lua", "return { word = 'inside' }\n");
  // Uses the zip tool; running it inside the zip folder makes the archive entries start with
  // hy_z/.
  ASSERT_EQ(std::system(("cd '" + (in_.root / "zip").string() + "' && zip -qr ../mods.zip hy_z").c_str()), 0);
  std::vector<std::string> argv = {(in_.bin / "hya_console").string(), "-a", "hy_z", "-w", in_.work.string(), "-z",
                                   (in_.root / "mods.zip").string()};
  auto o = RunProgram(argv, in_.Env());
  EXPECT_EQ(o.code, 6) << o.err;
  EXPECT_EQ(o.out, "zipped main inside\n");
}

TEST_F(Host, CommandLineSettingsReadBackThroughLua) {
  struct Case {
    std::vector<std::string> args;
    std::string keys;
    std::vector<std::string> lines;
    std::string err;
  };
  // With -p each path entry holding '@' is repeated once per plugin, and an entry without it is
  // repeated as well: "a\@.lua;b" with am,fw gives "a\am.lua;a\fw.lua;b;b". Without -p, '@' stays.
  // A -d without a name or without '=' is ignored with a message, and only the first '=' splits.
  // -t drops quotes, and -U sets unittest but not fulldump.
  const Case cases[] = {
      {{"-p", "am,fw", "-l", "a\\@.lua;b", "-c", "c/@.so"},
       "app.plugins|app.lua.path|app.lua.cpath",
       {"app.plugins=am,fw", "app.lua.path=a\\am.lua;a\\fw.lua;b;b", "app.lua.cpath=c/am.so;c/fw.so"},
       ""},
      {{"-l", "a\\@.lua;b"}, "app.lua.path|app.plugins", {"app.lua.path=a\\@.lua;b", "app.plugins=nil"}, ""},
      {{"-d", "=x"}, "x", {"x=nil"}, "Ignoring invalid domain variable specification '=x': expected name=value format\n"},
      {{"-d", "x"}, "x", {"x=nil"}, "Ignoring invalid domain variable specification 'x': expected name=value format\n"},
      {{"-d", "a=b=c", "-d", "e="}, "a|e", {"a=b=c", "e="}, ""},
      {{"-t", "Appl,'Srvc',\"Cmd\""}, "app.trace", {"app.trace=Appl,Srvc,Cmd"}, ""},
      {{"-b"}, "app.background", {"app.background=nil"}, ""},
      {{"-U"}, "app.mode.unittest|app.fulldump", {"app.mode.unittest=true", "app.fulldump=false"}, ""},
      {{}, "app.name|app.version|app.trace+|app.fipsmode",
       {"app.name=hy_t", "app.version=0.1370.220b4c3", "app.trace+=", "app.fipsmode=nil"}, ""},
  };
  for (const auto& c : cases) {
    auto o = Keys(c.keys, c.args);
    EXPECT_EQ(o.code, 0) << c.keys << "\n" << o.err;
    for (const auto& line : c.lines) EXPECT_TRUE(Has(o.out, line + "\n")) << line << "\n" << o.out;
    EXPECT_TRUE(Has(o.err, c.err)) << c.keys << ": " << o.err;
  }
  // lib is under bin, qn is bin's parent, the local INI lies in the work folder and the global one
  // under etc/hya.
  auto paths = Keys("app.path.bin|app.path.lib|app.path.qn|app.path.exe|app.path.work|app.path.ini|app.path.ini.global",
                    {});
  for (const auto& line : {"app.path.bin=" + in_.bin.string(), "app.path.lib=" + (in_.bin / "lib").string(),
                           "app.path.qn=" + in_.bin.parent_path().string(),
                           "app.path.exe=" + (in_.bin / "hya_console").string(), "app.path.work=" + in_.work.string(),
                           "app.path.ini=" + (in_.work / "hy_agent.ini").string(),
                           "app.path.ini.global=" + (in_.etc / "hya" / "hy_agent.ini").string()})
    EXPECT_TRUE(Has(paths.out, line + "\n")) << line << "\n" << paths.out;
}

TEST_F(Host, TheWorkFolderComesFromTheOptionOrTheRegistry) {
  // The registry is kept as files: the .values file of HKLM\Software\X holds Dir and Other, and
  // Other's $HYA_ETC_DIR is expanded from the environment.
  in_.Write(in_.reg / "HKLM" / "Software" / "X" / ".values",
            "\"Dir\"=\"" + (in_.root / "fromreg").string() + "\"\n\"Other\"=\"$HYA_ETC_DIR/w\"\n");
  fs::create_directories(in_.root / "open");
  // The folder starts at 0755, so the 0700 check below shows that the host tightens a folder that
  // already exists.
  chmod((in_.root / "open").c_str(), 0755);
  struct Case {
    std::string w;
    fs::path work;
    bool warning;
  };
  // Hive and key names match in long form and in any case. A missing value falls back to bin with
  // a warning, while an unknown hive or key falls back silently. A plain path is created together
  // with its parents.
  const Case cases[] = {
      {"HKLM\\Software\\X\\Dir", in_.root / "fromreg", false},
      {"HKEY_LOCAL_MACHINE\\software\\x\\dir", in_.root / "fromreg", false},
      {"HKLM\\Software\\X\\Other", in_.etc / "w", false},
      {"HKLM\\Software\\X\\Missing", in_.bin, true},
      {"HKXX\\a\\b", in_.bin, false},
      {"HKLM\\Software\\None\\Dir", in_.bin, false},
      {(in_.root / "open").string(), in_.root / "open", false},
      {(in_.root / "new" / "deep").string(), in_.root / "new" / "deep", false},
  };
  for (const auto& c : cases) {
    // Fallback cases log under bin, so the previous case's log is removed to keep its warning from
    // counting.
    fs::remove(in_.bin / "diag" / "hy_t.log");
    std::vector<std::string> argv = {(in_.bin / "hya_console").string(), "-a", "hy_t", "-w", c.w,
                                     "-d", "case=keys", "-d", "keys=app.path.work"};
    auto o = RunProgram(argv, in_.Env());
    EXPECT_EQ(o.code, 0) << c.w << "\n" << o.err;
    EXPECT_TRUE(Has(o.out, "app.path.work=" + c.work.string() + "\n")) << c.w << "\n" << o.out;
    struct stat st;
    ASSERT_EQ(stat(c.work.c_str(), &st), 0) << c.w;
    // bin is left as installed when it is the fallback, so its mode is not checked.
    if (c.work != in_.bin) {
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c.w;
    }
    std::string log = in_.Read(in_.bin / "diag" / "hy_t.log");
    std::string warning = "Warning: Registry value '" + c.w + "' doesn't exist. Using '" + in_.bin.string() + "' for workdir";
    EXPECT_EQ(Has(log, warning), c.warning) << c.w << "\n" << log;
  }
}

TEST_F(Host, TheLocalIniOverridesTheGlobalOneAndDefaultsFillTheRest) {
  // The local file wins for hy_t.Trace and sqlite.config.b, and the global one supplies
  // sqlite.config.a and DumpLevel=1, which reads as app.fulldump=true. sqlite.configbad reads back
  // as nil.
  in_.Write(in_.etc / "hya" / "hy_agent.ini", "hy_t.Trace=global\nDumpLevel=1\nsqlite.config.a=1\nsqlite.config.b=2\n");
  in_.Write(in_.work / "hy_agent.ini", "hy_t.Trace=local\nsqlite.config.b=20\nsqlite.configbad=abc\nFIPSMode=0\n");
  auto o = Keys("app.trace+|app.fulldump|sqlite.config.a|sqlite.config.b|sqlite.configbad|app.fipsmode", {});
  EXPECT_EQ(o.code, 0) << o.err;
  for (const auto& line : {"app.trace+=local", "app.fulldump=true", "sqlite.config.a=1", "sqlite.config.b=20",
                           "sqlite.configbad=nil", "app.fipsmode=0"})
    EXPECT_TRUE(Has(o.out, std::string(line) + "\n")) << line << "\n" << o.out;

  // The agent reads Trace, with its own default list.
  in_.Write(in_.bin / "hy_agent.lua", kAppModule);
  // The INI sets Trace only for hy_t, so an application named hy_agent gets its default trace
  // list.
  std::vector<std::string> argv = {(in_.bin / "hya_console").string(), "-a", "hy_agent", "-w", in_.work.string(),
                                   "-d", "case=keys", "-d", "keys=app.trace+"};
  auto agent = RunProgram(argv, in_.Env());
  EXPECT_TRUE(Has(agent.out, "app.trace+=Appl,Cmd,Srvc,hya.Heartbeat,hya.ListenThread,hya.PluginUtils\n")) << agent.out;
}

TEST_F(Host, HelpListsEveryOptionOnStandardOutputAndStartsNothing) {
  const char* options[] = {
      "the name of this application (default is based on the name of the executable file).",
      "run as a Windows service or Unix daemon process.",
      "add the supplied value at the front of the search path for Lua C libraries.",
      "sets domain variable; name=value format.",
      "extension folder. All *.hye files from this folder are added to the Lua search path.",
      "install all *.hyp files found in the same folder as the executable.",
      "add the supplied value at the front of the search path for Lua libraries.",
      "comma delimited list of plugins to enable.",
      "enable tracing for the specified set of module names, separated by commas.",
      "working directory where this instance's data files are stored. Registry value names are also permitted.",
      "runs the Lua script (possibly wildcarded) under LuaUnit.",
      "list of ZIP archives of Lua code (possibly wildcarded), separated by semi-colons.",
      "-U, --test", "run in unit-test mode: the Lua application finds app.mode.unittest set.",
      "-h, --help", "-- script-param [script-param ...]"};
  // The run gets only the sanitizer options as extra environment. QuietFolder reports the files
  // and processes left behind.
  hya::platform::testing::QuietFolder folder;
  auto env = in_.Env();
  const std::map<std::string, std::string> sanitizer = {{"ASAN_OPTIONS", env["ASAN_OPTIONS"]},
                                                        {"LSAN_OPTIONS", env["LSAN_OPTIONS"]}};
  // The folder's environment has no display: hya answers without one.
  for (const char* program : {"hya", "hya_console"})
    for (const char* word : {"-h", "--help"}) {
      SCOPED_TRACE(std::string(program) + " " + word);
      // case=seven would make the status 7 if the application ran after the help text.
      auto o = folder.Run(
          {(in_.bin / program).string(), "-a", "hy_t", "-w", (folder.path() / "work").string(), word, "-d", "case=seven"},
          sanitizer);
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.err, "");
      for (const char* help : options) EXPECT_TRUE(Has(o.out, help)) << help;
      EXPECT_FALSE(Has(o.out, "init\n"));                   // the application never ran
      EXPECT_EQ(o.left, std::vector<std::string>{});  // no work folder, log, socket or systemctl call
      EXPECT_EQ(o.processes_left, 0);
    }
}

// A garbage INI file or a work folder that cannot be made is said on standard
// error as well as in the disk log, and the host goes on.
TEST_F(Host, ABadIniFileOrWorkFolderIsReportedOnStandardErrorToo) {
  // A regular file, so creating a work folder under it must fail.
  in_.Write(in_.root / "afile", "");
  struct Case {
    std::string name, work, ini;
    std::vector<std::string> said;
    bool logged;  // the disk log (in the work folder) could be written as well
  } cases[] = {
      {"garbage INI", in_.work.string(), "[open\nno equals sign\n\x01\x02=x\n",
       {"Error: file '" + (in_.work / "hy_agent.ini").string() + "', line 2: '=' expected."}, true},
      {"work folder under a file", (in_.root / "afile" / "w").string(), "",
       {"Error: Cannot create the work folder '" + (in_.root / "afile" / "w").string() + "'"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.ini.empty()) in_.Write(in_.work / "hy_agent.ini", c.ini);
    std::error_code ignored;
    // The error_code overload keeps a missing log or folder from throwing.
    fs::remove(fs::path(c.work) / "diag" / "hy_t.log", ignored);
    auto o = RunProgram({(in_.bin / "hya_console").string(), "-a", "hy_t", "-w", c.work, "-d", "case=keys", "-d",
                         "keys=app.name"},
                        in_.Env());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(Has(o.out, "app.name=hy_t\n")) << o.out;
    // In the folder-under-a-file case no folder exists, so no log is read.
    const std::string log = c.logged ? in_.Read(fs::path(c.work) / "diag" / "hy_t.log") : "";
    for (const auto& line : c.said) {
      EXPECT_TRUE(Has(o.err, line)) << line << "\n" << o.err;
      if (c.logged) {
        EXPECT_TRUE(Has(log, line)) << line << "\n" << log;
      }
    }
    // Removing the INI keeps it from reaching the next case and the quiet run below.
    fs::remove(in_.work / "hy_agent.ini");
  }
  // A good INI file and folder say nothing there.
  auto quiet = RunProgram({(in_.bin / "hya_console").string(), "-a", "hy_t", "-w", in_.work.string(), "-d", "case=keys",
                           "-d", "keys=app.name"},
                          in_.Env());
  // With a good INI file and a folder that can be made, stderr stays completely empty.
  EXPECT_EQ(quiet.err, "");
}

TEST_F(Host, FipsModeFollowsTheIniTheRegistryAndTheProvider) {
  struct Case {
    std::string ini;       // FIPSMode line, or ""
    std::string registry;  // Enabled value, or ""
    std::string modules;   // OPENSSL_MODULES
    bool lua_runs;
    std::string log;
  };
  // An empty folder as OPENSSL_MODULES gives no provider to load.
  std::string empty = (in_.root / "nomodules").string();
  fs::create_directories(empty);
  // An INI FIPSMode line or the registry Enabled value asks for FIPS. The fips_ok folder lets it
  // turn on. With fips_bad the host stops before main but still exits 0.
  const Case cases[] = {
      {"FIPSMode=0", "", empty, true, "Trace(Appl): FIPS mode is OFF"},
      {"", "dword:00000000", empty, true, "Trace(Appl): FIPS mode is OFF"},
      {"", "dword:00000001", empty, true, "Warning: Tried to enter FIPS mode but failed: the library has no FIPS support"},
      {"FIPSMode=1", "", empty, true, "Warning: Tried to enter FIPS mode but failed"},
      {"FIPSMode=1", "", HYA_TEST_DIR "/fips_ok", true, "Trace(Appl): FIPS mode is ON"},
      {"FIPSMode=1", "", HYA_TEST_DIR "/fips_bad", false, "Error: Failed to enter FIPS mode. Exiting."},
  };
  for (const auto& c : cases) {
    in_.Write(in_.work / "hy_agent.ini", c.ini + "\n");
    // Clearing HKLM keeps a previous case's Enabled value from carrying over.
    fs::remove_all(in_.reg / "HKLM");
    if (!c.registry.empty())
      in_.Write(in_.reg / "HKLM" / "System" / "CurrentControlSet" / "Control" / "Lsa" / "FIPSAlgorithmPolicy" / ".values",
                "\"Enabled\"=" + c.registry + "\n");
    fs::remove(in_.work / "diag" / "hy_t.log");
    // -t Appl enables the Trace(Appl) lines the cases look for.
    auto o = Console({"-t", "Appl"}, {{"OPENSSL_MODULES", c.modules}});
    std::string log = Log();
    EXPECT_EQ(o.code, 0) << c.ini << c.registry << "\n" << o.err;
    EXPECT_EQ(Has(o.out, "main\n"), c.lua_runs) << c.ini << c.registry << c.modules << "\n" << o.out;
    EXPECT_TRUE(Has(log, c.log)) << c.ini << c.registry << c.modules << "\n" << log;
    // When FIPS mode is off, the host must not even try to enter it.
    if (c.log.find("OFF") != std::string::npos) {
      EXPECT_FALSE(Has(log, "Tried to enter FIPS mode")) << log;
    }
  }
}

TEST_F(Host, ACrashingModuleDiesBySigsegvAndLeavesAReport) {
  // The module loads crashmod.so from bin. The report is expected at work/diag/hy_t.mdmp, naming
  // the library in the back trace and the map.
  fs::copy_file(HYA_TEST_DIR "/lua/crashmod.so", in_.bin / "crashmod.so");
  auto o = Console({"-d", "case=crash"});
  EXPECT_EQ(o.signal, SIGSEGV) << o.err;
  std::string report = in_.Read(in_.work / "diag" / "hy_t.mdmp");
  EXPECT_TRUE(Has(report, "hy_t crashed: signal 11 (SIGSEGV)")) << report;
  EXPECT_TRUE(Has(report, "crashmod.so")) << report;  // in the back trace and the map
}

TEST_F(Host, TheGuiBuildRunsUnderAnXServerAndFailsCleanlyWithoutOne) {
  std::vector<std::string> argv = {(in_.bin / "hya").string(), "-a", "hy_t", "-w", in_.work.string(), "-d", "case=seven"};
  // Env removes DISPLAY, so this run must fail by status rather than by a signal, before init.
  auto none = RunProgram(argv, in_.Env());
  EXPECT_NE(none.code, 0);
  EXPECT_EQ(none.signal, 0);
  EXPECT_FALSE(Has(none.out, "init\n"));

  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  auto env = in_.Env();
  env["DISPLAY"] = x.display();
  auto o = RunProgram(argv, env);
  EXPECT_EQ(o.code, 7) << o.err;
  // Exactly init and main, with no shutdown, as in the "seven" row of the exit-status table.
  EXPECT_EQ(o.out, "init\nmain\n");
}

TEST_F(Host, SigtermEndsTheGuiBuildsSessionAndKillsTheConsoleBuild) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  struct Case {
    const char* program;
    const char* stay;  // "1": the application does not set app.exit
    int code, signal;
  };
  // hya: the session's end closes the frame, which ends the event loop (status 0,
  // not main's 5), and ends the loop itself when the application did not ask to
  // exit; hya_console keeps the default action.
  const Case cases[] = {{"hya", "0", 0, 0}, {"hya", "1", 0, 0}, {"hya_console", "0", -1, SIGTERM}};
  for (const auto& c : cases) {
    // Removing the marker makes WaitForText wait for this run's own file.
    fs::remove(in_.work / "waiting");
    auto env = in_.Env();
    env["DISPLAY"] = x.display();
    Child child({(in_.bin / c.program).string(), "-a", "hy_t", "-w", in_.work.string(), "-d", "case=session", "-d",
                 std::string("stay=") + c.stay},
                env);
    // Waiting for the marker makes SIGTERM arrive while the session runs, not during start-up.
    ASSERT_TRUE(WaitForText(in_.work / "waiting", "waiting\n")) << c.program;
    kill(child.pid(), SIGTERM);
    // Finish kills the child after its default 30 s if SIGTERM did not end it.
    auto o = child.Finish();
    EXPECT_EQ(o.code, c.code) << c.program << " stay=" << c.stay << "\n" << o.err;
    EXPECT_EQ(o.signal, c.signal) << c.program << " stay=" << c.stay;
  }
}

}  // namespace
}  // namespace hya::hosttest
