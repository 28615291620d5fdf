// The service body in this process, with short waits, real pipes, a
// recording Security Center and the test playing the appliance.
#include "apps/notifier/service/notifier_service.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "apps/notifier/common/debug_trace.hpp"
#include "apps/notifier/common/json.hpp"
#include "apps/notifier/common/test/trace_capture.hpp"
#include "apps/notifier/service/test/appliance_response.hpp"
#include "apps/notifier/service/toast_shortcut.hpp"
#include "platform/message_pipe.hpp"
#include "platform/registry.hpp"

namespace hya::notifier {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The user the test's session start says it started a tray program for, and
// one who logs in to a desktop later.
constexpr uid_t kTrayUser = 1;
constexpr uid_t kLoginUser = 2;

// A client of a pipe in a child process that runs as uid: it connects, sends
// message (when not empty) and waits up to 5 s for what comes. The
// constructor returns once it is connected (or gave up). Its status: 0 the
// service dropped it, 1 a message came, 2 nothing came, 3 no connection, 4
// the user could not be taken.
class ClientAs {
 public:
  ClientAs(uid_t uid, const std::string& path, const std::string& message) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ != 0) {
      close(ready[1]);
      pollfd p{ready[0], POLLIN, 0};
      (void)poll(&p, 1, 5000);  // connected, or the child ended
      close(ready[0]);
      return;
    }
    // Only system calls from here: the parent has threads.
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(4);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) _exit(3);
    if (!message.empty() && send(fd, message.data(), message.size(), MSG_NOSIGNAL) < 0) _exit(0);
    (void)!write(ready[1], "c", 1);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) _exit(2);
    char byte[64];
    _exit(recv(fd, byte, sizeof byte, 0) > 0 ? 1 : 0);
  }
  ~ClientAs() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The child's status, once it ended.
  int Status() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

struct Update {
  std::string status;
  bool force;
};

class RecordingSecurityCenter final : public SecurityCenterReporter {
 public:
  void ReportAtStart() override { Add("start", false); }
  void UpdateActionCenter(std::string_view status, const cJSON* message, bool force) override {
    Json own = ParseJson(status);  // what is handed on is the text's own value
    EXPECT_EQ(message ? PrintJson(message) : "", own ? PrintJson(own.get()) : "") << status;
    Add(std::string(status), force);
  }
  void UnregisterAntiMalware() override { Add("unregister", false); }
  std::vector<Update> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void Add(std::string status, bool force) {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::move(status), force});
  }
  std::mutex mutex_;
  std::vector<Update> calls_;
};

class NotifierService : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nsvc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/appdata");
    setenv("HYA_PIPE_DIR", (root_ + "/pipes").c_str(), 1);
    setenv("HYA_COMMON_APPDATA", (root_ + "/appdata").c_str(), 1);
    setenv("HYA_REGISTRY_DIR", (root_ + "/registry").c_str(), 1);
    setenv("HYA_LOGIN_SESSIONS_DIR", (root_ + "/sessions").c_str(), 1);
    // The installer asked for the machine's toast shortcut.
    auto agent_key = platform::registry::Key::Create(platform::registry::Root::LocalMachine,
                                                     "Software\\Quillon\\Halyard Agent");
    ASSERT_TRUE(agent_key);
    ASSERT_EQ(agent_key->SetString("NotifierSCLocation", root_ + "/menu/Quillon.Halyard.Notifier.desktop"), 0u);
    NotifierServiceSettings settings;
    settings.create_toast_shortcut = [](const std::string& path) { return CreateToastShortcut(path); };
    settings.program_path = "/opt/tray";
    settings.waits.agent_client_ms = 300;
    settings.waits.ui_client_ms = 300;
    settings.waits.accept_retry_ms = 10;
    settings.start_on_each_session = [this](const char* path, PeerUsers& tray_users) {
      started_ = path;
      tray_users.Allow(kTrayUser);
      return true;
    };
    service_ = std::make_unique<CNotifierService>(std::move(settings), stop_, SystemClock(), reporter_);
    thread_ = std::thread([this] { result_ = service_->ServiceStandalone(true); });
  }
  void TearDown() override {
    stop_.Set();
    thread_.join();
    SetTraceMasks({});
    service_.reset();
    unsetenv("HYA_PIPE_DIR");
    unsetenv("HYA_COMMON_APPDATA");
    unsetenv("HYA_REGISTRY_DIR");
    unsetenv("HYA_LOGIN_SESSIONS_DIR");
    fs::remove_all(root_);
  }
  std::string File() const {
    std::ifstream in(root_ + "/appdata/hy_notifier.vif", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void Respond(char type, const std::string& payload) {
    std::string nonce = File().substr(4, 4);
    std::ofstream(root_ + "/appdata/hy_notifier.vif", std::ios::binary | std::ios::trunc)
        << testing::ApplianceResponse(type, nonce, payload);
  }
  template <class Pred>
  bool Eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // A tray program's end of the UI pipe, connected once the service serves it.
  std::unique_ptr<CWin32PipeChannel> ConnectTray() {
    auto tray = std::make_unique<CWin32PipeChannel>("ui", 200);
    EXPECT_TRUE(Eventually([&] { return tray->Connect(1000) == 0; }));
    EXPECT_TRUE(Eventually([&] { return service_->ClientCount() >= 1; }));
    return tray;
  }
  // The next message of a tray, waiting a few read waits.
  std::string Next(CWin32PipeChannel& tray) {
    std::size_t count = 0;
    for (int i = 0; i < 50; ++i) {
      std::uint32_t rc = tray.Read(buffer_.data(), kMaxChannelMessage, &count);
      if (rc == 0) return std::string(buffer_.data(), count);
      if (rc != 258) return "error " + std::to_string(rc);
    }
    return "nothing";
  }

  testing::TraceCapture log_;  // before the service's threads, which read its variable
  std::string root_, started_;
  StopFlag stop_;
  RecordingSecurityCenter reporter_;
  std::unique_ptr<CNotifierService> service_;
  std::thread thread_;
  std::uint32_t result_ = 0;
  std::vector<char> buffer_ = std::vector<char>(kChannelBufferSize);
};

TEST_F(NotifierService, WithoutAnAgentTheApplianceIsPolledAndItsAnswersRelayed) {
  auto tray = ConnectTray();
  EXPECT_TRUE(Eventually([&] { return File().starts_with("Txxx"); }));
  EXPECT_EQ(started_, "/opt/tray");
  // The shortcut was made where the installer said, and the request is gone.
  EXPECT_TRUE(fs::exists(root_ + "/menu/Quillon.Halyard.Notifier.desktop"));
  auto agent_key = platform::registry::Key::Open(platform::registry::Root::LocalMachine,
                                                 "Software\\Quillon\\Halyard Agent");
  ASSERT_TRUE(agent_key);
  EXPECT_EQ(agent_key->GetString("NotifierSCLocation").error(), platform::kErrorFileNotFound);
  // Every wait without an agent and without an answer reports with force.
  EXPECT_TRUE(Eventually([&] {
    auto calls = reporter_.Calls();
    return calls.size() >= 3 && calls[1].force && calls[2].force && calls[1].status.empty();
  }));
  EXPECT_EQ(reporter_.Calls()[0].status, "start");

  const std::string status = R"({"type":"AgentStatus","data":{"isVirtual":true}})";
  Respond('U', status);
  EXPECT_EQ(Next(*tray), status);
  EXPECT_TRUE(Eventually([&] {
    for (const auto& c : reporter_.Calls())
      if (c.status == status && !c.force) return true;
    return false;
  }));
  // Answers to an older request are not relayed.
  std::string stale_nonce = File().substr(4, 4);
  EXPECT_TRUE(Eventually([&] { return File().substr(4, 4) != stale_nonce; }));
  std::ofstream(root_ + "/appdata/hy_notifier.vif", std::ios::binary | std::ios::trunc)
      << testing::ApplianceResponse('R', stale_nonce, R"({"stale":1})");
  EXPECT_TRUE(Eventually([&] { return File().starts_with("Txxx"); }));  // read, refused, asked anew
  Respond('R', R"({"fresh":1})");
  EXPECT_EQ(Next(*tray), R"({"fresh":1})");
}

TEST_F(NotifierService, InCombinedModeTheAppliancesAntiMalwareReplacesTheAgentsWhenItIsOff) {
  auto tray = ConnectTray();
  ASSERT_TRUE(Eventually([&] { return File().starts_with("Txxx"); }));  // a first poll asked
  platform::MessagePipeClient agent;
  ASSERT_TRUE(Eventually([&] { return agent.Open("\\\\.\\pipe\\HalyardNotifier", 1000) == 0; }));
  std::this_thread::sleep_for(400ms);  // past the last poll: the agent loop holds the file now
  Respond('R', R"({"notifications":[)"
               R"({"type":"AgentStatus","data":{"features":[{"name":"am","isRealTime":true}],"components":[{"class":9}]}},)"
               R"({"type":"AntiMalware","data":{"malware":"X"}}]})");
  const std::string local =
      R"({"type":"AgentStatus","data":{"combinedMode":true,"isActivated":true,)"
      R"("features":[{"name":"am","isRealTime":false},{"name":"sap"}],"components":[{"class":3}]}})";
  ASSERT_EQ(agent.Send(local), 0u);
  // The appliance's other notifications first, then the combined status.
  Json others = ParseJson(Next(*tray));
  ASSERT_TRUE(others);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(others.get(), "notifications")), 1);
  Json combined = ParseJson(Next(*tray));
  ASSERT_TRUE(combined);
  const cJSON* data = cJSON_GetObjectItem(combined.get(), "data");
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(data, "components")), 2);
  std::string features = PrintJson(cJSON_GetObjectItem(data, "features"));
  EXPECT_NE(features.find(R"({"name":"sap","isDependencyVirtual":true})"), std::string::npos) << features;
  EXPECT_NE(features.find(R"({"name":"am","isRealTime":true})"), std::string::npos) << features;

  // Not combined: relayed as it came, whatever the appliance says.
  const std::string plain = R"({"type":"AgentStatus","data":{"combinedMode":false,"features":[]}})";
  ASSERT_EQ(agent.Send(plain), 0u);
  EXPECT_EQ(Next(*tray), plain);
  // Combined, no appliance answer, the agent's anti-malware off: forced off.
  ASSERT_EQ(agent.Send(local), 0u);
  EXPECT_EQ(Next(*tray), local);
  EXPECT_TRUE(Eventually([&] {
    auto calls = reporter_.Calls();
    return !calls.empty() && calls.back().status == local && calls.back().force;
  }));
}

TEST_F(NotifierService, EachPipeTakesOnlyItsUsersAndDropsTheOthersAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the refused clients run as another user";
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  SetTraceMasks({kTraceWarning, kTraceChannel});
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);  // other users reach the pipe folder
  auto tray = ConnectTray();                 // the service's own user
  const std::string agent_pipe = root_ + "/pipes/HalyardNotifier", ui_pipe = agent_pipe + "ui";
  ASSERT_TRUE(Eventually([&] { return fs::exists(agent_pipe); }));

  // Another user speaking for the agent is dropped before anything is read,
  // so it does not hold the agent's one instance either: the agent that
  // connects behind it is read at once.
  const std::string flip = R"({"type":"AgentStatus","data":{"features":[{"name":"am","isRealTime":false}]}})";
  auto start = std::chrono::steady_clock::now();
  ClientAs probe(nobody->pw_uid, agent_pipe, flip);
  platform::MessagePipeClient agent;
  ASSERT_EQ(agent.Open("\\\\.\\pipe\\HalyardNotifier", 1000), 0u);
  const std::string status = R"({"type":"AgentStatus","data":{"features":[{"name":"am","isRealTime":true}]}})";
  ASSERT_EQ(agent.Send(status), 0u);
  EXPECT_EQ(probe.Status(), 0);
  EXPECT_EQ(Next(*tray), status);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  agent.Close();

  // The tray pipe: another user is dropped (a text login is no desktop); the
  // user a tray was started for, and one logged in to a desktop since, are served.
  fs::create_directories(root_ + "/sessions");
  std::ofstream(root_ + "/sessions/c1") << "UID=" << nobody->pw_uid << "\nCLASS=user\nTYPE=tty\n";
  std::ofstream(root_ + "/sessions/c2") << "UID=" << kLoginUser << "\nCLASS=user\nTYPE=wayland\n";
  ClientAs snoop(nobody->pw_uid, ui_pipe, "");
  EXPECT_EQ(snoop.Status(), 0);
  ClientAs session_tray(kTrayUser, ui_pipe, "");
  ClientAs login_tray(kLoginUser, ui_pipe, "");
  ASSERT_TRUE(Eventually([&] { return service_->ClientCount() == 3; }));
  service_->sendToClients(R"({"hello":1})");
  EXPECT_EQ(session_tray.Status(), 1);
  EXPECT_EQ(login_tray.Status(), 1);
  EXPECT_EQ(Next(*tray), R"({"hello":1})");
  for (const auto& call : reporter_.Calls()) EXPECT_NE(call.status, flip);
  // Each refusal is traced with the user.
  auto lines = log_.Take();
  for (const char* pipe : {"HalyardNotifier", "HalyardNotifierui"}) {
    std::string refused = "Refused a client of user " + std::to_string(nobody->pw_uid) + " on pipe [\\\\.\\pipe\\" +
                          pipe + "] (RefusePeer)";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), refused), 1) << refused;
  }
}

TEST_F(NotifierService, TheStopFlagEndsBothLoopsAndUnregisters) {
  auto tray = ConnectTray();
  auto at = std::chrono::steady_clock::now();
  stop_.Set();
  thread_.join();
  thread_ = std::thread([] {});
  EXPECT_LT(std::chrono::steady_clock::now() - at, 5s);
  EXPECT_EQ(result_, 0u);
  EXPECT_EQ(reporter_.Calls().back().status, "unregister");
  EXPECT_FALSE(fs::exists(root_ + "/pipes/HalyardNotifier"));
  EXPECT_FALSE(fs::exists(root_ + "/pipes/HalyardNotifierui"));
  std::size_t count = 0;
  EXPECT_EQ(tray->Read(buffer_.data(), kMaxChannelMessage, &count), 109u);
}

}  // namespace
}  // namespace hya::notifier
