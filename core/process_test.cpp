/*
 * Tests the process helpers on real child processes. Folder gives a test a scratch directory named
 * after the test's pid, and Sleeper spawns a program with the argument "30" and kills and reaps it
 * when it goes out of scope. The cases cover pid-file parsing and command lines read from the
 * executable path rather than argv[0]. They also cover waiting on and killing a held process, the
 * Windows argument split, and Execute passing arguments to a script without a shell.
 */
#include "core/process.hpp"

#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

// Declared so that posix_spawn can hand the test's own environment to each child.
extern char** environ;

namespace HyaCore {
namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path = fs::temp_directory_path() / ("process_test-" + std::to_string(getpid()));
  Folder() { fs::create_directories(path); }
  ~Folder() { fs::remove_all(path); }
};

// A child of the test, killed and reaped at the end unless Reap was called.
struct Sleeper {
  pid_t pid = -1;
  int status = 0;
  explicit Sleeper(const std::string& path, const char* arg0 = nullptr) {
    // argv[0] can differ from the path, so a child can carry a name that is not its executable's;
    // sleep takes "30" as seconds.
    char* argv[] = {const_cast<char*>(arg0 ? arg0 : path.c_str()), const_cast<char*>("30"), nullptr};
    // A failed spawn leaves pid at -1, which Reap and the destructor skip and the tests stop on
    // with ASSERT_GT.
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid = -1;
  }
  void Reap() {
    // The status is kept for tests that check how the child ended. Setting pid to -1 keeps the
    // destructor from signalling an id that may already belong to another process.
    if (pid > 0) waitpid(pid, &status, 0);
    pid = -1;
  }
  ~Sleeper() {
    if (pid > 0) kill(pid, SIGKILL);
    Reap();
  }
};

TEST(Process, ReadPidFileTakesDigitsWithWhiteSpaceOnly) {
  Folder f;
  // Only plain decimal digits with surrounding white space pass. Signs, hex, inner blanks, a value
  // too large for unsigned long and "0" itself all give 0.
  const std::pair<const char*, unsigned long> cases[] = {
      {"1234", 1234}, {" 42\n", 42},  {"\t7 \r\n", 7}, {"", 0},          {"  \n", 0},  {"12a", 0},
      {"-5", 0},      {"+5", 0},      {"1 2", 0},      {"0x10", 0},      {"0", 0},     {"99999999999999999999", 0},
  };
  for (auto [text, pid] : cases) {
    // The temporary stream overwrites the same file and is closed, and so flushed, before
    // ReadPidFile reads it.
    std::ofstream(f.path / "p.pid") << text;
    EXPECT_EQ(ReadPidFile(wxString((f.path / "p.pid").string())), pid) << '"' << text << '"';
  }
  EXPECT_EQ(ReadPidFile(wxString((f.path / "none.pid").string())), 0u);
  EXPECT_EQ(ReadPidFile(wxString(f.path.string())), 0u);  // a folder
}

TEST(Process, TheCommandLineStartsWithTheExecutableNotArgvZero) {
  Folder f;
  // The copy's name has a blank in it, so the expected text shows that the executable path comes
  // back unquoted.
  fs::copy_file("/bin/sleep", f.path / "Sl eep");
  Sleeper s((f.path / "Sl eep").string(), "nginx: master process");
  ASSERT_GT(s.pid, 0);
  // posix_spawn returns while exec is still setting up the new program's arguments.
  std::string args;
  // Polls up to 500 times at 10 ms, about 5 s, until the child's cmdline holds its argument.
  for (int i = 0; i < 500 && args.find("30") == std::string::npos; ++i) {
    std::ifstream in("/proc/" + std::to_string(s.pid) + "/cmdline");
    args.assign(std::istreambuf_iterator<char>(in), {});
    if (args.find("30") == std::string::npos) usleep(10000);
  }
  // The expected text is the executable path plus " 30", not the argv[0] the child was given.
  EXPECT_EQ(GetCommandLineW(static_cast<unsigned long>(s.pid)).utf8_string(), (f.path / "Sl eep").string() + " 30");
  kill(s.pid, SIGKILL);
  s.Reap();
  // Once reaped, the pid names no process, so the text is empty, as it is for pid 0.
  EXPECT_TRUE(GetCommandLineW(static_cast<unsigned long>(s.pid)).empty());
  EXPECT_TRUE(GetCommandLineW(0).empty());
}

TEST(Process, KillProcessEndsTheProcessHeldWithSigkill) {
  Sleeper s("/bin/sleep");
  ASSERT_GT(s.pid, 0);
  CProcessRef ref(static_cast<unsigned long>(s.pid));
  ASSERT_TRUE(ref.IsValid());
  // The sleeper is still running, so a 50 ms wait must time out.
  EXPECT_FALSE(ref.WaitForEnd(50));
  EXPECT_TRUE(KillProcess(static_cast<unsigned long>(s.pid), -1));
  // KillProcess has already waited for the end, so a zero timeout only checks it.
  EXPECT_TRUE(ref.WaitForEnd(0));
  s.Reap();
  EXPECT_TRUE(WIFSIGNALED(s.status) && WTERMSIG(s.status) == SIGKILL);
  EXPECT_FALSE(KillProcess(static_cast<unsigned long>(s.pid), -1));  // gone (reaped)
  // ref still holds the ended process, so Kill reports the end instead of reaching whatever
  // process later gets the same id.
  EXPECT_TRUE(ref.Kill(100));                                         // the held process has ended: nothing to kill
}

TEST(Process, ArgumentsSplitByTheWindowsRules) {
  // Backslashes not before a quote stay literal, so a\\b is unchanged. \\\" gives one backslash
  // and a literal quote. Four backslashes before a quote give two and open quoting.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"", {}},
      {"  a  b\tc ", {"a", "b", "c"}},
      {R"( -p "C:\x y/" -c "/r/n.conf" -s quit)", {"-p", R"(C:\x y/)", "-c", "/r/n.conf", "-s", "quit"}},
      {R"(a\\b \\\"c)", {R"(a\\b)", R"(\"c)"}},
      {R"("a\\" b)", {R"(a\)", "b"}},
      {R"("")", {""}},
      {R"("say ""hi""" x)", {R"(say "hi")", "x"}},
      {R"(ab"c d"e)", {"abc de"}},
      {R"(\\\\"x y")", {R"(\\x y)"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(SplitWindowsArguments(text), want) << text;
}

TEST(Process, ExecuteRunsWithoutAShellAndReportsTheStatus) {
  Folder f;
  // The script prints each argument in brackets, writes "err" to its error output and exits with
  // CODE, or 0 when CODE is unset.
  std::ofstream(f.path / "args.sh") << "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\necho err >&2\nexit ${CODE:-0}\n";
  fs::permissions(f.path / "args.sh", fs::perms::owner_all);
  wxString out, err;
  long code = 99;
  // The single quotes, $HOME and ";" reach the script unchanged, which a shell would not allow.
  // Only the double quotes group "a b/".
  EXPECT_TRUE(Execute(wxString((f.path / "args.sh").string()), R"(-p "a b/" '$HOME' ;x)", out, code, err));
  EXPECT_EQ(out, "[-p]\n[a b/]\n['$HOME']\n[;x]\n");
  EXPECT_EQ(err, "err\n");
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(Execute("/bin/false", "", out, code, err));
  EXPECT_EQ(code, 1);
  // A missing program never runs, so the status is -1.
  EXPECT_FALSE(Execute(wxString((f.path / "none").string()), "", out, code, err));
  EXPECT_EQ(code, -1);
  // The shell sends SIGKILL to itself, so the status is -1, as for any signal.
  EXPECT_FALSE(Execute("/bin/sh", "-c \"kill -9 $$\"", out, code, err));  // ended by a signal
  EXPECT_EQ(code, -1);
}

}  // namespace
}  // namespace HyaCore
