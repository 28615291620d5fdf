// lherald as the agent's Lua application uses it: lua5.2 scripts that
// require "lherald" from the build's lib folder, against a stand-in server.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/child_process.hpp"
#include "platform/testing/message_pipe_server.hpp"
#include "lib/lherald/test/lua_prelude.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hya::platform::testing::ChildProcess;
using hya::platform::testing::Clock;
using hya::platform::testing::MessagePipeServer;
using ::testing::HasSubstr;

// Uses the lib folder beside the parent of HYA_BIN_DIR's path; when that variable is unset or
// empty, it falls back to the compiled-in HYA_BUILD_LIB.
fs::path LibDir() {
  const char* bin = std::getenv("HYA_BIN_DIR");
  return bin && *bin ? fs::path(bin).parent_path() / "lib" : fs::path(HYA_BUILD_LIB);
}

// The pipe every script uses, as the script writes it.
constexpr const char* kPipe = R"(\\.\pipe\agent)";


// Each test gets its own mkdtemp folder, which holds the script and the test servers' paths;
// HYA_PIPE_DIR points the child at this folder, and TearDown removes it.
class Lherald : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so tmpl holds the created folder's name once it
    // succeeds.
    char tmpl[] = "/tmp/lh-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Starts lua5.2 on the prelude and body; with a descriptor limit, under prlimit
  // (a shell's ulimit would do, but a sanitizer preloaded into dash crashes it).
  std::unique_ptr<ChildProcess> Start(const std::string& body, int fd_limit = 0) {
    // Each Start overwrites t.lua with the prelude, bound to kPipe, followed by the test's body.
    std::ofstream(dir_ / "t.lua") << hya::testing::LheraldPrelude(kPipe) << body;
    auto env = hya::platform::testing::CurrentEnvironment();
    // A LUA_CPATH of "?.so" in LibDir makes the script's require "lherald" load lherald.so from
    // that folder.
    env["LUA_CPATH"] = (LibDir() / "?.so").string();
    env["HYA_PIPE_DIR"] = dir_.string();
    hya::platform::testing::AddSanitizerPreload(env);
    std::vector<std::string> argv = {"lua5.2", Path("t.lua")};
    // A limit of 0 means no prlimit wrapper, so lua5.2 runs directly.
    if (fd_limit)
      argv = {"prlimit", "--nofile=" + std::to_string(fd_limit), "lua5.2", Path("t.lua")};
    return std::make_unique<ChildProcess>(argv, env);
  }

  // Runs a script to its end: its output lines.
  std::vector<std::string> Run(const std::string& body, int* status = nullptr, int fd_limit = 0) {
    auto lua = Start(body, fd_limit);
    // Waits up to 30 s. Without a status pointer a nonzero exit fails the test; with one, the
    // caller judges the code.
    int code = lua->Finish(30s);
    if (status) *status = code;
    else EXPECT_EQ(code, 0) << lua->ErrText();
    std::vector<std::string> lines;
    for (const auto& l : lua->out()) lines.push_back(l.text);
    return lines;
  }

  fs::path dir_;
};

// Each size is sent as a run of one letter so the server can check content and order. The 1 MiB
// send must fail with code 87, and a number argument is sent as its text.
TEST_F(Lherald, MessagesOfEverySizeArriveOnceWholeAndInOrder) {
  MessagePipeServer server(Path("agent"), {});
  std::vector<std::size_t> sizes = {0, 1, 4096, 65536};
  if (geteuid() == 0) sizes.push_back(511999);  // a send buffer that large must be forced
  std::string list;
  for (auto n : sizes) list += std::to_string(n) + ",";
  auto lines = Run("local ch = assert(lherald.Open(1000, pipe))\n"
                   "for i, n in ipairs{" + list + "} do say(ch:SendJSON(string.rep(string.char(96 + i), n))) end\n"
                   "say(ch:SendJSON(string.rep('z', 1048576)))\n"
                   "say(ch:SendJSON(42))\n"
                   "ch:Close()\n");
  std::vector<std::string> want(sizes.size(), "true");
  want.push_back(R"(nil|87|WriteFile() to pipe \\.\pipe\agent failed: The parameter is incorrect.)");
  want.push_back("true");
  EXPECT_EQ(lines, want);

  // One message per size plus "42" is expected; the refused 1 MiB message must never arrive.
  ASSERT_TRUE(server.WaitForMessages(sizes.size() + 1, 5s));
  auto got = server.Messages();
  ASSERT_EQ(got.size(), sizes.size() + 1);
  // Lua's i starts at 1, so string.char(96 + i) matches 'a' + i here, where i starts at 0.
  for (std::size_t i = 0; i < sizes.size(); ++i)
    EXPECT_TRUE(got[i] == std::string(sizes[i], static_cast<char>('a' + i))) << "message " << i << ": " << got[i].size() << " bytes";
  EXPECT_EQ(got.back(), "42");
}

// The cases are a missing name, a stale socket with nothing listening, a plain file, and a live
// server inside a folder anyone may write to.
TEST_F(Lherald, OpenFailsAtOnceWithTheCodeAndTheSystemText) {
  MessagePipeServer::LeaveStaleSocket(Path("stale"));
  std::ofstream(Path("file")) << "";
  fs::create_directory(Path("open"));
  fs::permissions(Path("open"), fs::perms::all);
  MessagePipeServer others(Path("open/agent"), {});
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {R"(\\.\pipe\missing)", R"(nil|2|CreateFile/WaitNamedPipe('\\.\pipe\missing') failed: The system cannot find the file specified.)"},
      {R"(\\.\pipe\stale)", R"(nil|2|CreateFile/WaitNamedPipe('\\.\pipe\stale') failed: The system cannot find the file specified.)"},
      {R"(\\.\pipe\file)",
       R"(nil|1|Pipe Server do not agree to use mode (PIPE_READMODE_MESSAGE)('\\.\pipe\file') failed: Incorrect function.)"},
      {Path("open/agent"), "nil|5|CreateFile/WaitNamedPipe('" + Path("open/agent") + "') failed: Access is denied."},
  };
  for (const auto& c : cases) {
    // The [[...]] long string keeps the name's backslashes exactly as written.
    auto lua = Start("say('opening')\nsay(lherald.Open(5000, [[" + c.name + "]]))\n");
    int opening = lua->WaitForLine(true, "opening", 10s);
    ASSERT_GE(opening, 0) << lua->ErrText();
    // The result is the first line after "opening" that contains "|".
    int done = lua->WaitForLine(true, "|", 10s, opening + 1);
    ASSERT_GE(done, 0) << lua->ErrText();
    EXPECT_EQ(lua->out()[done].text, c.want);
    EXPECT_LT(lua->out()[done].at - lua->out()[opening].at, 500ms) << c.name;  // no wait for a busy pipe
    EXPECT_EQ(lua->Finish(10s), 0);
  }
  EXPECT_EQ(others.Accepted(), 0u);  // an open folder is refused before the connect
  EXPECT_TRUE(others.Messages().empty());
}

// Open waits for a busy pipe (a full backlog) up to its time-out: 0 is 50 ms.
TEST_F(Lherald, OpenWaitsForABusyPipeUpToItsTimeout) {
  struct Case {
    int timeout;
    std::optional<std::chrono::milliseconds> room_at;  // when the server makes room
    std::string want;
    std::chrono::milliseconds at_least, below;
  };
  // With 1000 ms and room made at 300 ms, the open succeeds within 250-1000 ms. At 200 ms with no
  // room, it fails with code 121 after 180-800 ms.
  const Case cases[] = {
      {1000, 300ms, "userdata|nil|nil", 250ms, 1000ms},
      {200, std::nullopt, R"(nil|121|CreateFile/WaitNamedPipe('\\.\pipe\agent') failed: The semaphore timeout period has expired.)",
       180ms, 800ms},
      {0, std::nullopt, R"(nil|121|CreateFile/WaitNamedPipe('\\.\pipe\agent') failed: The semaphore timeout period has expired.)",
       40ms, 190ms},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh server with a full backlog, so connects find the pipe busy until
    // MakeRoom.
    MessagePipeServer server(Path("agent"), {.full_backlog = true});
    auto lua = Start("say('opening')\nlocal ch, code, msg = lherald.Open(" + std::to_string(c.timeout) +
                     ", pipe)\nsay(type(ch) == 'userdata' and 'userdata' or ch, code, msg)\n");
    int opening = lua->WaitForLine(true, "opening", 10s);
    ASSERT_GE(opening, 0) << lua->ErrText();
    if (c.room_at) {
      // Room is timed from the "opening" line's timestamp rather than from now, so the child's
      // start-up time does not shift it.
      std::this_thread::sleep_until(lua->out()[opening].at + *c.room_at);
      server.MakeRoom();
    }
    // An empty pattern takes whatever line comes next after "opening".
    int done = lua->WaitForLine(true, "", 10s, opening + 1);
    ASSERT_GE(done, 0) << lua->ErrText();
    auto took = lua->out()[done].at - lua->out()[opening].at;
    EXPECT_EQ(lua->out()[done].text, c.want) << c.timeout;
    EXPECT_GE(took, c.at_least) << c.timeout;
    EXPECT_LT(took, c.below) << c.timeout;
    EXPECT_EQ(lua->Finish(10s), 0);
  }
}

// The server never reads, so 65536-byte messages (a six-digit index plus 65530 x's) fill the pipe.
// Eventually one send blocks for about 4000 ms and fails with code 997.
TEST_F(Lherald, ASendThatFindsNoRoomFor4000msFailsAndSendsNothing) {
  MessagePipeServer server(Path("agent"), {.mode = MessagePipeServer::Mode::NeverRead});
  auto lua = Start(R"(
local ch = assert(lherald.Open(1000, pipe))
for i = 1, 1000 do
  say('sending', i)
  local ok, code, msg = ch:SendJSON(string.format('%06d', i) .. string.rep('x', 65530))
  if not ok then say('failed', i, code, msg) break end
end
)");
  int failed = lua->WaitForLine(true, "failed|", 20s);
  ASSERT_GE(failed, 1) << lua->ErrText();
  EXPECT_EQ(lua->Finish(10s), 0);
  const auto& out = lua->out();
  // The gap between the last "sending" line and "failed" is how long the failing send was blocked.
  auto took = out[failed].at - out[failed - 1].at;
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 5500ms);
  // For example, if send 5 fails, the output holds "sending" 1-5 at indexes 0-4 and "failed" at
  // index 5, so sent is 4.
  int sent = failed - 1;  // "sending" lines before the failing one
  EXPECT_EQ(out[failed].text, "failed|" + std::to_string(sent + 1) +
                                  R"(|997|WriteFile() to pipe \\.\pipe\agent failed: Overlapped I/O operation is in progress.)");
  // Once reading starts, exactly the sent messages must arrive, whole and in order; the failed
  // send must leave no partial bytes behind.
  server.StartReading();
  ASSERT_TRUE(server.WaitForMessages(sent, 5s));
  std::this_thread::sleep_for(100ms);  // nothing more is on its way
  auto got = server.Messages();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(sent));
  for (int i = 0; i < sent; ++i) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%06d", i + 1);
    EXPECT_EQ(got[i].substr(0, 6), prefix);
    EXPECT_EQ(got[i].size(), 65536u);
  }
}

// The server closes after one message while the script waits on io.read. The second send must then
// fail at once with code 232, and the script must still print "end".
TEST_F(Lherald, ASendAfterTheServerClosedFailsAtOnceAndTheScriptGoesOn) {
  MessagePipeServer server(Path("agent"), {.close_after = 1});
  auto lua = Start("local ch = assert(lherald.Open(1000, pipe))\nsay(ch:SendJSON('one'))\nio.read()\n"
                   "say(ch:SendJSON('two'))\nsay('end')\n");
  ASSERT_TRUE(server.WaitForMessages(1, 10s));
  // Polls for up to 5 s until the server shows no connection, so that "go" is written only after
  // the close.
  for (auto until = Clock::now() + 5s; server.Connected() != 0 && Clock::now() < until;) std::this_thread::sleep_for(5ms);
  lua->Write("go\n");
  ASSERT_GE(lua->WaitForLine(true, "end", 10s), 0) << lua->ErrText();
  EXPECT_EQ(lua->Finish(10s), 0);
  // The C++ escapes double each backslash, so this text reads \\.\pipe\agent as in the other
  // tests.
  EXPECT_EQ(lua->OutText(), "true\nnil|232|WriteFile() to pipe \\\\.\\pipe\\agent failed: The pipe is being closed.\nend\n");
}

// a's second Close must leave b untouched, even though b may reuse a's descriptor. The 10,000
// opens under a 64-descriptor limit pass only if collected channels close their pipes through
// __gc.
TEST_F(Lherald, CloseClosesOnceAndCollectedChannelsGiveTheirDescriptorsBack) {
  MessagePipeServer server(Path("agent"), {});
  auto lines = Run(R"(
local a = assert(lherald.Open(1000, pipe))
a:Close()
local b = assert(lherald.Open(1000, pipe))  -- takes the descriptor a had
a:Close()
say(b:SendJSON('still'))
say(a:SendJSON('closed'))
b:Close()
for i = 1, 10000 do
  local ch, code, msg = lherald.Open(1000, pipe)
  if not ch then say('open', i, code, msg) os.exit(1) end
  if i % 20 == 0 then collectgarbage() end
end
say('opened')
)",
                   nullptr, 64);
  EXPECT_EQ(lines, (std::vector<std::string>{"true", R"(nil|6|WriteFile() to pipe \\.\pipe\agent failed: The handle is invalid.)",
                                             "opened"}));
  // "closed" must never arrive, because a's send fails with code 6.
  EXPECT_EQ(server.Messages(), std::vector<std::string>{"still"});
}

// The five calls have missing arguments, a non-integer time-out, a number as the channel, a table
// as text, and a file handle as the channel.
TEST_F(Lherald, WrongArgumentsRaiseLuaArgumentErrorsWithoutIo) {
  MessagePipeServer server(Path("agent"), {});
  auto lines = Run(R"(
local ch = assert(lherald.Open(1000, pipe))
local calls = {
  function() return lherald.Open() end,
  function() return lherald.Open('x', 'y') end,
  function() return ch.SendJSON(42, 'x') end,
  function() return ch:SendJSON({}) end,
  function() return ch.Close(io.stdout) end,
}
for _, f in ipairs(calls) do say(pcall(f)) end
say(ch:SendJSON(42))
)");
  ASSERT_EQ(lines.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_THAT(lines[i], HasSubstr("false|")) << i;
  EXPECT_THAT(lines[0], HasSubstr("bad argument #1 to 'Open'"));
  EXPECT_THAT(lines[1], HasSubstr("bad argument #1 to 'Open'"));
  EXPECT_THAT(lines[2], HasSubstr("bad argument #1 to 'SendJSON' (hya.lib.notifier.channel expected"));
  EXPECT_THAT(lines[3], HasSubstr("bad argument #1 to 'SendJSON' (string expected, got table)"));
  EXPECT_THAT(lines[4], HasSubstr("bad argument #1 to 'Close' (hya.lib.notifier.channel expected"));
  // After the argument errors the channel still works, and the number 42 goes out as text.
  EXPECT_EQ(lines[5], "true");
  ASSERT_TRUE(server.WaitForMessages(1, 5s));
  EXPECT_EQ(server.Messages(), std::vector<std::string>{"42"});
  // Exactly one connection is expected, so none of the rejected calls may reach the server.
  EXPECT_EQ(server.Accepted(), 1u);
}

}  // namespace
