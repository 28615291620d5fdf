// The start-up as a user or a parent process sees it: the real executables,
// their streams and exit statuses.
#include <csignal>
#include <cstdio>
#include <regex>

#include <gtest/gtest.h>

#include "platform/testing/quiet_run.hpp"
#include "testing/child.hpp"

namespace {

using hya::testing::BinDir;
using hya::testing::Child;
using namespace std::chrono_literals;

// The real executable from the build's binary folder; Probe is a test program whose path comes
// from a build macro.
std::string Connect() { return BinDir() + "/hya-connect"; }
std::string Probe() { return HYA_START_PROBE; }

// The source tree's HEAD hash; when git fails or the output is not 40 characters long, 40 zeros
// are expected instead.
std::string ExpectedRevision() {
  std::string rev;
  if (FILE* p = popen("git -C " HYA_SOURCE_DIR " rev-parse HEAD 2>/dev/null", "r")) {
    char buf[64] = {};
    if (fgets(buf, sizeof buf, p)) rev = buf;
    if (pclose(p) != 0) rev.clear();
  }
  while (!rev.empty() && rev.back() == '\n') rev.pop_back();
  return rev.size() == 40 ? rev : std::string(40, '0');
}

TEST(VersionLine, WithoutArgumentsOnStandardErrorAndWithVersionOnStandardOutput) {
  std::string expected = Connect() + "\tvista-intel-64\t0.150.f7f4f4d\t" + ExpectedRevision();
  {
    Child c({Connect()});
    EXPECT_EQ(c.ReadAll(Child::kStderr, 5s), expected + "\n");
    EXPECT_EQ(c.ReadAll(Child::kStdout, 5s), "");
    EXPECT_EQ(c.Wait(5s), 0);
  }
  {
    Child c({Connect(), "version", "ignored.json", "more"});
    EXPECT_EQ(c.ReadAll(Child::kStdout, 5s), expected + "\n");
    EXPECT_EQ(c.ReadAll(Child::kStderr, 5s), "");
    EXPECT_EQ(c.Wait(5s), 0);
  }
}

// An empty command name is unknown too; a command returning an error prints its text and exits 1.
TEST(Commands, UnknownNamesAndFailingCommandsExitWithStatusOne) {
  struct Case {
    std::vector<std::string> argv;
    std::string stderr_text;
  } cases[] = {
      {{Connect(), "nosuch"}, "unknown command: nosuch\n"},
      {{Connect(), ""}, "unknown command: \n"},
      {{Probe(), "fail", "cfg.json"}, "probe failed with cfg.json\n"},
  };
  for (const auto& c : cases) {
    Child child(c.argv);
    EXPECT_EQ(child.ReadAll(Child::kStderr, 5s), c.stderr_text);
    EXPECT_EQ(child.Wait(5s), 1);
  }
}

// With a help word the config path is ignored, and the folder must show no leftovers or processes.
// The final start of main shows that a real start would leave traces the folder detects.
TEST(Help, EachHelpWordPrintsTheUsageAndStartsNothing) {
  hya::platform::testing::QuietFolder folder;
  // "main" would start the runner and its hub: the help word stands where a command does.
  for (const char* word : {"help", "-h", "--help"}) {
    SCOPED_TRACE(word);
    auto run = folder.Run({Connect(), word, "ops.json"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.starts_with("usage: " + Connect() + " [COMMAND [CONFIG-PATH]]\n")) << run.out;
    for (const char* command : {"\n  main ", "\n  hub ", "\n  cli ", "\n  version ", "help, -h, --help"})
      EXPECT_NE(run.out.find(command), std::string::npos) << command;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.left, std::vector<std::string>{});
    EXPECT_EQ(run.processes_left, 0);
  }
  // The folder sees what a start leaves: the runner's log and the hub's socket.
  auto started = folder.Run({"/bin/sh", "-c", "timeout -s INT 3 " + Connect() + " main </dev/null; true"});
  EXPECT_FALSE(started.left.empty());
}

// A first SIGINT or SIGTERM cancels the probe's command, which then exits 0. In the linger case
// the probe stays up after cancelling, and a second SIGTERM ends it with 128 plus the signal
// number, as the default action would.
TEST(Interrupts, FirstCancelsTheCommandSecondEndsTheProcess) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    Child c({Probe(), "wait"});
    ASSERT_EQ(c.ReadLine(Child::kStdout, 5s), "armed");
    c.Signal(signo);
    EXPECT_EQ(c.ReadLine(Child::kStdout, 5s), "cancelled: context canceled");
    EXPECT_EQ(c.Wait(5s), 0);
  }
  Child c({Probe(), "linger"});
  ASSERT_EQ(c.ReadLine(Child::kStdout, 5s), "armed");
  c.Signal(SIGTERM);
  ASSERT_EQ(c.ReadLine(Child::kStdout, 5s), "cancelled: context canceled");
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(5s), 128 + SIGTERM);
}

// A shell stands between the test and the probe; closing the shell's input
// ends it (and, for the grandparent case, the outer shell).
class ParentWatch : public ::testing::Test {
 protected:
  // Kills the probe, which can outlive the shells that started it.
  void TearDown() override {
    if (probe_pid_ > 0) kill(probe_pid_, SIGKILL);
  }
  // Starts the shell script, returns it once the probe is armed.
  std::unique_ptr<Child> StartBehind(const std::string& script) {
    // The probe's path is passed as the script's $0.
    auto shell = std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", script, Probe()});
    // Reads up to two lines in either order: the probe's pid, echoed by the shell, and the probe's
    // own "armed".
    for (int i = 0; i < 2; ++i) {
      auto line = shell->ReadLine(Child::kStdout, 5s);
      if (!line) break;
      if (*line != "armed") probe_pid_ = std::stoi(*line);
      else armed_ = true;
    }
    return shell;
  }
  int probe_pid_ = -1;
  bool armed_ = false;
};

TEST_F(ParentWatch, ParentExitCancelsTheCommand) {
  // The shell starts the probe as its child and blocks on read; closing its input lets it exit, so
  // the probe loses its parent.
  auto shell = StartBehind(R"("$0" wait & echo $!; read x; exit 0)");
  ASSERT_TRUE(armed_);
  shell->CloseStdin();
  EXPECT_EQ(shell->Wait(5s), 0);
  EXPECT_EQ(shell->ReadLine(Child::kStdout, 5s), "cancelled: context canceled");
  EXPECT_EQ(shell->ReadAll(Child::kStderr, 5s), "shutting down due to parent exit\n");
}

TEST_F(ParentWatch, GrandparentExitCancelsTheCommand) {
  // The inner shell is the probe's parent and stays in wait; the outer shell is the grandparent
  // and exits when its input closes.
  auto shell = StartBehind(R"(sh -c '"$0" wait & echo $!; wait' "$0" & read x; exit 0)");
  ASSERT_TRUE(armed_);
  shell->CloseStdin();
  EXPECT_EQ(shell->Wait(5s), 0);
  EXPECT_EQ(shell->ReadLine(Child::kStdout, 5s), "cancelled: context canceled");
  EXPECT_EQ(shell->ReadAll(Child::kStderr, 5s), "shutting down due to grand parent exit\n");
}

}  // namespace
