/*
 * Test fixture that runs the notifier as real child processes inside one temporary folder created
 * by SetUp and removed by TearDown. SetUp builds the environment map every child inherits, which
 * points pipes, app data, registry, syslog and view logs into that folder, and turns every debug
 * trace on in the folder's registry. StartNotifier is the single launcher: StartService and
 * StartTray call it, and each process's standard error is appended to its own numbered log file.
 * Trays write JSON-lines view logs keyed by pid; ViewLog, Events and the WaitFor family poll and
 * parse them. Agents are lua5.2 scripts written next to the logs, which RunLua and SendAsAgent
 * build and run.
 */
#include "apps/notifier/test/notifier_fixture.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "lib/lherald/test/lua_prelude.hpp"
#include "platform/registry.hpp"

namespace hya::notifier::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The HYA_BIN_DIR variable wins only when it is set and non-empty; otherwise the folder compiled
// in as HYA_BUILD_BIN is used.
std::string BinDir() {
  const char* bin = std::getenv("HYA_BIN_DIR");
  return bin && *bin ? bin : HYA_BUILD_BIN;
}

void NotifierFixture::SetUp() {
  // mkdtemp swaps the six X's in place for a unique name, so tmpl itself becomes the folder's
  // path; if it fails, the ASSERT leaves SetUp with root_ still empty.
  char tmpl[] = "/tmp/nfix-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  root_ = tmpl;
  fs::create_directories(AppData());
  fs::create_directories(root_ + "/views");
  env_ = platform::testing::CurrentEnvironment();
  env_["HYA_PIPE_DIR"] = PipeDir();
  env_["HYA_COMMON_APPDATA"] = AppData();
  env_["HYA_REGISTRY_DIR"] = root_ + "/registry";
  env_["HYA_SYSLOG_SOCKET"] = root_ + "/no-syslog";
  env_["HYA_DEBUG_STDERR"] = "1";
  env_["HYA_DESKTOP_SHELLS"] = "no-such-shell-here";
  env_["HYA_NOTIFIER_VIEWLOG"] = root_ + "/views";
  env_["HYA_NOTIFIER_HEADLESS"] = "1";
  // The Lua C modules sit in a lib folder beside the bin folder: a bin folder of /b/bin gives
  // /b/lib/?.so.
  env_["LUA_CPATH"] = (fs::path(BinDir()).parent_path() / "lib" / "?.so").string();
  // Erased so that the children do not inherit these variables from the process running the tests.
  env_.erase("INVOCATION_ID");
  env_.erase("NOTIFY_SOCKET");
  // Every trace, for the service and the trays alike (they share the folder).
  setenv("HYA_REGISTRY_DIR", env_["HYA_REGISTRY_DIR"].c_str(), 1);
  // The registry library takes its folder from the process environment, so the fixture points its
  // own environment at the test registry just long enough to write the debug values, then removes
  // the variable again.
  auto key = platform::registry::Key::Create(platform::registry::Root::CurrentUser,
                                             "Software\\Quillon\\Halyard Notifier");
  ASSERT_TRUE(key);
  ASSERT_EQ(key->SetDword("DebugLevel", 0xFFFF), 0u);
  ASSERT_EQ(key->SetDword("DebugComponents", 0xFFFFFFFF), 0u);
  unsetenv("HYA_REGISTRY_DIR");
}

// Deletes the whole temporary folder, including every log, view log, script and registry file the
// test produced.
void NotifierFixture::TearDown() { fs::remove_all(root_); }

// Reads the entire log file on each call; a file that does not exist yet gives an empty string.
std::string NotifierFixture::Program::Log() const {
  std::ifstream in(log);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The log is checked before the deadline, so even a zero timeout looks once. Each 20 ms pass
// rereads the whole file.
bool NotifierFixture::Program::WaitForTrace(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

NotifierFixture::Program NotifierFixture::StartNotifier(const std::vector<std::string>& args,
                                                        std::map<std::string, std::string> env) {
  // The counter runs before the name is built, so the first program logs to notifier-1.err, the
  // next to notifier-2.err.
  std::string log = root_ + "/notifier-" + std::to_string(++programs_) + ".err";
  // The shell gets program_ as $0 and the args as $@, appends its standard error to the log, then
  // execs the program; the child pid is therefore the notifier's own pid, which the view-log names
  // depend on.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>" + log, program_};
  argv.insert(argv.end(), args.begin(), args.end());
  // The session field is left empty; StartTray fills it in.
  return Program{std::make_unique<ChildProcess>(argv, env), log, {}};
}

NotifierFixture::Program NotifierFixture::StartService() {
  Program service = StartNotifier({"-dbgsvc"}, env_);
  // EXPECT rather than ASSERT, so a service that never prints these traces is still returned, and
  // the failure message carries its log.
  EXPECT_TRUE(service.WaitForTrace("Waiting for ui client")) << service.Log();
  EXPECT_TRUE(service.WaitForTrace("Waiting for agent to send notifications")) << service.Log();
  return service;
}

NotifierFixture::Tray NotifierFixture::StartTray(const std::string& session, bool wait_connected,
                                                 std::map<std::string, std::string> extra_env) {
  auto env = env_;
  std::string runtime = root_ + "/run-" + session;
  fs::create_directories(runtime);
  // Owner-only permissions on the runtime folder, as the XDG base directory rules require of
  // XDG_RUNTIME_DIR.
  fs::permissions(runtime, fs::perms::owner_all);
  env["XDG_RUNTIME_DIR"] = runtime;
  env["XDG_SESSION_ID"] = session;
  // The extra entries are applied last, so they override the fixture's values, such as
  // HYA_NOTIFIER_HEADLESS.
  for (auto& [name, value] : extra_env) env[name] = value;
  Tray tray = StartNotifier({}, env);
  tray.session = session;
  if (wait_connected) {
    pid_t pid = tray.process->pid();
    // A tray counts as connected once its view log holds any line whose event is "connected".
    EXPECT_TRUE(WaitFor(pid, [](const std::vector<Json>& lines) {
      for (const auto& l : lines)
        if (JsonString(l.get(), "event") == "connected") return true;
      return false;
    })) << tray.Log();
  }
  return tray;
}

std::vector<Json> NotifierFixture::ViewLog(pid_t pid) const {
  std::vector<Json> lines;
  // The tray writes to the folder named by HYA_NOTIFIER_VIEWLOG, one file per pid; a file that is
  // missing yields no lines.
  std::ifstream in(root_ + "/views/tray-" + std::to_string(pid) + ".jsonl");
  std::string line;
  while (std::getline(in, line)) {
    // Lines that fail to parse, such as a last line still being written, are skipped rather than
    // stopping the read.
    if (auto json = ParseJson(line)) lines.push_back(std::move(json));
  }
  return lines;
}

std::vector<Json> NotifierFixture::Events(pid_t pid, std::string_view event) const {
  std::vector<Json> out;
  for (auto& line : ViewLog(pid))
    if (JsonString(line.get(), "event") == event) out.push_back(std::move(line));
  return out;
}

bool NotifierFixture::WaitFor(pid_t pid, const std::function<bool(const std::vector<Json>&)>& pred,
                              std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 20 ms until the deadline, then checks once more, so a state reached just at the
  // deadline still counts.
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred(ViewLog(pid))) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred(ViewLog(pid));
}

bool NotifierFixture::WaitForUrl(pid_t pid, const std::string& url, std::chrono::milliseconds timeout) const {
  return WaitFor(
      pid,
      [&](const std::vector<Json>& lines) {
        for (const auto& l : lines)
          if (JsonString(l.get(), "event") == "wrs" && JsonString(l.get(), "url") == url) return true;
        return false;
      },
      timeout);
}

std::unique_ptr<ChildProcess> NotifierFixture::StartLua(const std::string& body) {
  // Scripts are numbered like the program logs, so every call gets a new file and none is
  // overwritten.
  std::string path = root_ + "/script" + std::to_string(++scripts_) + ".lua";
  // The temporary stream is flushed and closed at the end of this statement, before lua5.2 is
  // started on the file.
  std::ofstream(path) << hya::testing::LheraldPrelude(R"(\\.\pipe\HalyardNotifier)") << body;
  auto env = env_;
  platform::testing::AddSanitizerPreload(env);
  return std::make_unique<ChildProcess>(std::vector<std::string>{"lua5.2", path}, env);
}

int NotifierFixture::RunLua(const std::string& body, std::string* output) {
  auto lua = StartLua(body);
  // Waits up to 30 s for the script to end and takes its exit status.
  int code = lua->Finish(30s);
  if (output) *output = lua->OutText();
  // A failing script records a test failure with its standard error but does not stop the test;
  // the caller still gets the code.
  if (code != 0) ADD_FAILURE() << "lua: " << lua->ErrText();
  return code;
}

bool NotifierFixture::SendAsAgent(const std::vector<std::string>& messages) {
  std::ostringstream body;
  body << "local ch = assert(lherald.Open(5000, pipe))\nlocal texts = {\n";
  // Each message goes inside a level-2 Lua long bracket, so quotes and backslashes in the JSON
  // need no escaping. A message must therefore not contain the closing ]==] itself.
  for (const auto& m : messages) body << "[==[" << m << "]==],\n";
  // Every send prints its code, or 0 when there is none, on a line of its own, and all messages
  // share one opened channel.
  body << "}\nfor _, t in ipairs(texts) do local ok, code = ch:SendJSON(t); say(code or 0) end\nch:Close()\n";
  std::string out;
  if (RunLua(body.str(), &out) != 0) return false;
  std::string want;
  // One "0" line per message: two messages give "0\n0\n", and no messages give an empty string.
  for (std::size_t i = 0; i < messages.size(); ++i) want += "0\n";
  EXPECT_EQ(out, want);
  return out == want;
}

std::string NotifierFixture::WebEvent(const std::string& url, std::size_t padding) {
  // The url is inserted without escaping, and padding adds that many 'x' characters to pad:
  // padding 3 gives "pad":"xxx", which makes the message larger.
  return R"({"type":"WebReputation","data":{"url":")" + url + R"(","riskLevel":2,"time":1700000000,"pad":")" +
         std::string(padding, 'x') + "\"}}";
}

}  // namespace hya::notifier::testing
