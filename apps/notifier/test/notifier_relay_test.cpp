// The service and its tray programs end to end: agents send through lherald,
// the service relays to every tray, and the trays show it in their view logs.
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "apps/notifier/test/notifier_fixture.hpp"

namespace hya::notifier::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t CountOpenFiles(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

// A raw agent: one SOCK_SEQPACKET connection to the agent pipe.
int ConnectAgent(const std::string& pipe_dir) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string path = pipe_dir + "/HalyardNotifier";
  std::strcpy(sa.sun_path, path.c_str());
  for (int i = 0; i < 200; ++i) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    std::this_thread::sleep_for(20ms);
  }
  close(fd);
  return -1;
}

class NotifierRelay : public NotifierFixture {};

TEST_F(NotifierRelay, EveryTrayGetsEveryMessageInOrderAndBadInputHarmsNothing) {
  auto service = StartService();
  Tray a = StartTray("s1");
  Tray b = StartTray("s2");
  pid_t pa = a.pid(), pb = b.pid();

  const std::string status =
      R"({"type":"AgentStatus","data":{"isActivated":true,"features":[{"name":"am","rules":-1,"isRealTime":true}],)"
      R"("components":[{"class":3,"type":4,"platform":1,"language":9,"version":"20.0.1"}]}})";
  const std::string malware =
      R"({"type":"AntiMalware","data":{"malware":"EICAR","infected_resource":"/home/u/eicar.com","time":1700000001}})";
  ASSERT_TRUE(SendAsAgent({status, malware, WebEvent("http://bad.example/x/y")}));
  for (pid_t pid : {pa, pb}) {
    ASSERT_TRUE(WaitForUrl(pid, "http://bad.example/x/y")) << pid;
    std::vector<std::string> order;
    for (const auto& line : ViewLog(pid)) {
      std::string event = JsonString(line.get(), "event");
      if (event == "status" || event == "am" || event == "wrs" || event == "toast") order.push_back(event);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"status", "am", "toast", "wrs", "toast"})) << pid;
    auto toasts = Events(pid, "toast");
    ASSERT_EQ(toasts.size(), 2u);
    EXPECT_EQ(JsonString(toasts[0].get(), "resource"), "eicar.com");
    EXPECT_EQ(JsonString(toasts[1].get(), "address"), "http://bad.example/");
  }

  int good = 0;
  auto expect_both_get_a_good_one = [&](const char* after) {
    std::string url = "http://good/" + std::to_string(++good);
    ASSERT_TRUE(SendAsAgent({WebEvent(url)})) << after;
    EXPECT_TRUE(WaitForUrl(pa, url)) << after;
    EXPECT_TRUE(WaitForUrl(pb, url)) << after;
  };

  // Not JSON: dropped with a trace, nothing relayed.
  ASSERT_TRUE(SendAsAgent({"{not json"}));
  EXPECT_TRUE(service.WaitForTrace("agent_status is not parseable as JSON entry"));
  expect_both_get_a_good_one("malformed JSON");

  // A message longer than the buffer ends that agent's connection; the next is accepted.
  {
    int fd = ConnectAgent(PipeDir());
    ASSERT_GE(fd, 0);
    int size = 2 << 20;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size), 0);
    std::string big = WebEvent("http://too-big/", 600000);
    EXPECT_EQ(send(fd, big.data(), big.size(), MSG_NOSIGNAL), static_cast<ssize_t>(big.size()));
    EXPECT_TRUE(service.WaitForTrace("service - read returned error 234"));
    close(fd);
  }
  expect_both_get_a_good_one("600000 bytes");

  // Agents killed after connecting, after one message, and while sending.
  for (const char* body : {"local ch = assert(lherald.Open(5000, pipe)) say('open') while true do end",
                           "local ch = assert(lherald.Open(5000, pipe)) ch:SendJSON([[{\"type\":\"x\",\"data\":{}}]]) "
                           "say('open') while true do end",
                           // sends whole messages paced for the trays (a burst beyond what a tray
                           // reads in time drops that tray, as any stalled reader)
                           "local ch = assert(lherald.Open(5000, pipe)) say('open') local t = string.rep('y', 300000) "
                           "while true do ch:SendJSON('{\"type\":\"WebReputation\",\"data\":{\"url\":\"http://partial/\",\"riskLevel\":1,\"p\":\"' .. t .. '\"}}') "
                           "os.execute('sleep 0.05') end"}) {
    auto lua = StartLua(body);
    ASSERT_GE(lua->WaitForLine(true, "open", 10s), 0) << lua->ErrText();
    std::this_thread::sleep_for(100ms);
    kill(lua->pid(), SIGKILL);
    (void)lua->Finish(10s);
    expect_both_get_a_good_one(body);
  }
  for (pid_t pid : {pa, pb}) {
    for (const auto& line : Events(pid, "wrs")) {
      std::string url = JsonString(line.get(), "url");
      EXPECT_TRUE(url.starts_with("http://good/") || url == "http://bad.example/x/y" || url == "http://partial/")
          << url;
    }
  }

  // A tray that stops reading is dropped once its socket is full; the other
  // gets everything, and the stopped one reconnects when it runs again.
  kill(pb, SIGSTOP);
  for (int i = 0; i < 12; ++i) {
    std::string url = "http://large/" + std::to_string(i);
    ASSERT_TRUE(SendAsAgent({WebEvent(url, 200000)}));
    ASSERT_TRUE(WaitForUrl(pa, url));
  }
  EXPECT_TRUE(service.WaitForTrace("write -> status 997 deleting ui client pipe"));
  std::size_t connected_before = Events(pb, "connected").size();
  kill(pb, SIGCONT);
  EXPECT_TRUE(WaitFor(pb, [&](const std::vector<Json>&) { return Events(pb, "connected").size() > connected_before; }));
  expect_both_get_a_good_one("a stopped tray");

  // A tray that died is dropped at the next message.
  kill(pa, SIGKILL);
  (void)a.process->Finish(10s);
  std::string url = "http://after-death/";
  ASSERT_TRUE(SendAsAgent({WebEvent(url)}));
  EXPECT_TRUE(WaitForUrl(pb, url));
  EXPECT_TRUE(service.WaitForTrace("deleting ui client pipe"));

  // SIGTERM ends the service at once, its sockets gone.
  auto stop_at = std::chrono::steady_clock::now();
  kill(service.pid(), SIGTERM);
  EXPECT_EQ(service.process->Finish(20s), 0) << service.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 10s);
  EXPECT_FALSE(fs::exists(PipeDir() + "/HalyardNotifier"));
  EXPECT_FALSE(fs::exists(PipeDir() + "/HalyardNotifierui"));
  kill(pb, SIGTERM);
  EXPECT_EQ(b.process->Finish(10s), 0);
}

TEST_F(NotifierRelay, ARestartReplacesTheSocketsAndASecondServiceIsRefused) {
  auto first = StartService();
  Tray tray = StartTray("s1");
  pid_t pid = tray.pid();

  Program second = StartNotifier({"-dbgsvc"}, Environment());
  EXPECT_EQ(second.process->Finish(20s), 231) << second.Log();
  EXPECT_NE(second.Log().find("notifier: -dbgsvc: error 231"), std::string::npos) << second.Log();
  ASSERT_TRUE(SendAsAgent({WebEvent("http://first-still-serves/")}));
  EXPECT_TRUE(WaitForUrl(pid, "http://first-still-serves/"));

  // Connections that come and go leave nothing open behind them. The count is
  // taken once the service has seen each agent go.
  auto agents_gone = [&](std::size_t n) {
    return first.WaitForTrace("service - agent closed connection", 15s) && [&] {
      for (int i = 0; i < 750; ++i) {
        std::string log = first.Log();
        std::size_t count = 0;
        for (auto at = log.find("service - agent closed connection"); at != std::string::npos;
             at = log.find("service - agent closed connection", at + 1))
          ++count;
        if (count >= n) return true;
        std::this_thread::sleep_for(20ms);
      }
      return false;
    }();
  };
  ASSERT_TRUE(agents_gone(2));  // the refused second service's probe, and the agent above
  std::size_t files = CountOpenFiles(first.pid());
  for (int i = 0; i < 100; ++i) {
    int fd = ConnectAgent(PipeDir());
    ASSERT_GE(fd, 0);
    close(fd);
  }
  ASSERT_TRUE(SendAsAgent({WebEvent("http://after-cycles/")}));
  EXPECT_TRUE(WaitForUrl(pid, "http://after-cycles/"));
  ASSERT_TRUE(agents_gone(103));
  EXPECT_EQ(CountOpenFiles(first.pid()), files);

  kill(first.pid(), SIGKILL);
  (void)first.process->Finish(10s);
  std::size_t connected = Events(pid, "connected").size();
  auto restarted = StartService();
  EXPECT_TRUE(WaitFor(pid, [&](const std::vector<Json>&) { return Events(pid, "connected").size() > connected; }));
  ASSERT_TRUE(SendAsAgent({WebEvent("http://after-restart/")}));
  EXPECT_TRUE(WaitForUrl(pid, "http://after-restart/"));
  kill(restarted.pid(), SIGTERM);
  EXPECT_EQ(restarted.process->Finish(20s), 0);
}

// A pipe folder given to the service that others cannot search is opened to
// them only as far as the tray pipe needs, and never silently.
TEST_F(NotifierRelay, AGivenPipeFolderIsOpenedWithAWarningNamingItsModes) {
  if (geteuid() != 0) GTEST_SKIP() << "a root-owned pipe folder needs root";
  fs::create_directories(PipeDir());
  ASSERT_EQ(chmod(PipeDir().c_str(), 0700), 0);
  auto service = StartService();
  struct stat st;
  ASSERT_EQ(stat(PipeDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  const std::string warning =
      "pipe: the folder " + PipeDir() + " mode 0700 changed to 0711 so that other users reach its pipes";
  EXPECT_TRUE(service.WaitForTrace(warning)) << service.Log();
  kill(service.pid(), SIGTERM);
  EXPECT_EQ(service.process->Finish(20s), 0);
}

}  // namespace
}  // namespace hya::notifier::testing
