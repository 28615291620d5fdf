// The system change watcher in the running host: setting the clock raises
// "app.clockChange" at most once per two seconds, an IPv4 address change in
// the host's network namespace raises "app.netAdaptersChanged" once.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/hya/test/app_module.hpp"
#include "apps/hya/test/harness.hpp"

namespace hya::hosttest {
namespace {

using namespace std::chrono_literals;

// The system clock is one for every process: a test that sets it holds this
// lock alone, and the tests that a clock change would disturb share it, so
// that test processes running side by side do not meet.
class ClockLock {
 public:
  explicit ClockLock(bool exclusive) : fd_(::open("/tmp/hya-test-system-clock.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) (void)::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
  }
  ~ClockLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClockLock(const ClockLock&) = delete;
  ClockLock& operator=(const ClockLock&) = delete;

 private:
  int fd_;
};

class Watcher : public ::testing::Test {
 protected:
  void SetUp() override { in_.Write(in_.bin / "hy_t.lua", kAppModule); }

  // The program (with a wrapper before it) running the "watch" case.
  std::unique_ptr<Child> Start(const std::string& program, std::vector<std::string> wrapper,
                               std::map<std::string, std::string> extra = {}) {
    wrapper.insert(wrapper.end(), {(in_.bin / program).string(), "-a", "hy_t", "-w", in_.work.string(), "-t", "Appl", "-d", "case=watch"});
    auto env = in_.Env();
    for (auto& [k, v] : extra) env[k] = v;
    return std::make_unique<Child>(wrapper, env);
  }
  // Each condition is looked at alone: a clock set by another test reaches
  // every process, an address change only those of its namespace.
  static constexpr const char* kClock = "app.clockChange";
  static constexpr const char* kNet = "app.netAdaptersChanged";
  bool CountIs(const char* name, int n, std::chrono::milliseconds timeout) {
    return WaitForText(in_.work / "counts", std::string(name) + "=" + std::to_string(n) + "\n", timeout);
  }
  // The count now, -1 before the application wrote any.
  int Count(const char* name) const {
    std::string text = in_.Read(in_.work / "counts"), key = std::string(name) + "=";
    auto at = text.find(key);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + key.size());
  }
  std::string CountsNow() const { return in_.Read(in_.work / "counts"); }
  Outcome Stop(Child& child) {
    in_.Write(in_.work / "stop", "");
    return child.Finish(10s);
  }
  std::string Log() const { return in_.Read(in_.work / "diag" / "hy_t.log"); }

  Install in_;
};

bool SetClockToItself() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return clock_settime(CLOCK_REALTIME, &now) == 0;
}

TEST_F(Watcher, ClockSettingsHalfASecondApartRaiseOnce) {
  ClockLock alone(true);
  if (!SetClockToItself()) GTEST_SKIP() << "setting CLOCK_REALTIME needs CAP_SYS_TIME: " << std::strerror(errno);
  auto child = Start("hya_console", {});
  ASSERT_TRUE(CountIs(kClock, 0, 10s)) << CountsNow();
  std::this_thread::sleep_for(2200ms);  // changes within 2 s of the start are not raised
  for (int i = 0; i < 3; ++i) {
    if (i) std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(SetClockToItself());
  }
  EXPECT_TRUE(CountIs(kClock, 1, 5s)) << CountsNow();
  std::this_thread::sleep_for(1200ms);  // 2.2 s after the first: the next one counts again
  EXPECT_EQ(Count(kClock), 1) << CountsNow();
  ASSERT_TRUE(SetClockToItself());
  EXPECT_TRUE(CountIs(kClock, 2, 5s)) << CountsNow();
  auto o = Stop(*child);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(Log().find("Received a WM_TIMECHANGE message."), std::string::npos) << Log();
}

// True once the process itself holds a netlink route socket subscribed to
// IPv4 address changes (group 0x10). The socket is matched by inode with the
// process's own descriptors: /proc/PID/net lists every socket of the namespace
// the process is in, and before `unshare` has run that is the tests' own, where
// other hosts of the suite hold such sockets too.
bool RouteSocketOpen(pid_t pid, std::chrono::milliseconds timeout) {
  const std::string proc = "/proc/" + std::to_string(pid);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    std::set<std::string> own;  // "socket:[INODE]" of each descriptor
    std::error_code ec;
    // Without exceptions: the process may end while its descriptors are listed.
    for (std::filesystem::directory_iterator fd(proc + "/fd", ec), end; !ec && fd != end; fd.increment(ec)) {
      std::error_code link_ec;
      auto target = std::filesystem::read_symlink(fd->path(), link_ec);
      if (!link_ec) own.insert(target.string());
    }
    std::ifstream in(proc + "/net/netlink");
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sk, groups, rmem, wmem, dump, locks, drops, inode;
      int eth = -1;
      unsigned long port = 0;
      fields >> sk >> eth >> port >> groups >> rmem >> wmem >> dump >> locks >> drops >> inode;
      if (eth == 0 && !groups.empty() && (std::stoul(groups, nullptr, 16) & 0x10) &&
          own.count("socket:[" + inode + "]"))
        return true;
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

class AddressWatcher : public Watcher, public ::testing::WithParamInterface<const char*> {};

TEST_P(AddressWatcher, AnAddressChangeRaisesOnce) {
  ClockLock shared(false);  // its ticks must not meet another test's clock change
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace of the test's own needs root";
  if (RunProgram({"/usr/bin/unshare", "-n", "/bin/true"}, in_.Env()).code != 0)
    GTEST_SKIP() << "unshare -n is not permitted here";
  const std::string program = GetParam();
  std::map<std::string, std::string> env;
  std::unique_ptr<Xvfb> x;
  if (program == "hya") {
    x = std::make_unique<Xvfb>();
    ASSERT_FALSE(x->display().empty()) << "Xvfb did not start";
    env["DISPLAY"] = x->display();
  }
  auto child = Start(program, {"/usr/bin/unshare", "-n", "--"}, env);
  ASSERT_TRUE(RouteSocketOpen(child->pid(), 10s)) << "no route socket";
  ASSERT_TRUE(CountIs(kNet, 0, 10s)) << CountsNow();
  auto ip = [&](const std::string& verb) {
    return RunProgram({"/usr/bin/nsenter", "-t", std::to_string(child->pid()), "-n", "/usr/sbin/ip", "addr", verb,
                       "192.0.2.1/32", "dev", "lo"},
                      in_.Env());
  };
  auto added = ip("add");
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_TRUE(CountIs(kNet, 1, 5s)) << CountsNow();  // within a few ticks, on a busy machine too
  std::this_thread::sleep_for(1500ms);               // more ticks: no second raise for it
  EXPECT_EQ(Count(kNet), 1) << CountsNow();
  auto removed = ip("del");
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_TRUE(CountIs(kNet, 2, 5s)) << CountsNow();
  auto o = Stop(*child);
  EXPECT_EQ(o.code, 0) << o.err;
  std::string log = Log();
  EXPECT_EQ(log.find("NotifyAddrChange() ("), std::string::npos) << log;
  EXPECT_EQ(log.find("GetOverlappedResult()"), std::string::npos) << log;
  EXPECT_NE(log.find("Trace(Appl): NotifyAddrChange() says our network has changed."), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Programs, AddressWatcher, ::testing::Values("hya_console", "hya"));

}  // namespace
}  // namespace hya::hosttest
