/*
 * Google Test cases for the Lua layer: RunScript's statuses and tracebacks, the shell commands'
 * signal mask and results, package paths, the "SLB.Dom" members, the ZIP searcher and DumpAllLua.
 * Each test builds a Lua fixture that holds a tree, an interpreter with the libraries open, the
 * tree as the global dom, and the ZIP searcher. Chunks run through Run, which leaves the Lua stack
 * empty.
 */
#include "core/lua.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <tuple>
#include <unistd.h>

#include <wx/mstream.h>
#include <wx/sstream.h>

#include <gtest/gtest.h>

extern "C" {
#include <lauxlib.h>
}

#include "core/dom.hpp"
#include "core/log.hpp"

namespace HyaCore {
namespace {

namespace fs = std::filesystem;

// An interpreter with the tree as global dom and the ZIP loader.
struct Lua {
  // Declared before lua, so the tree is destroyed after the state is closed; the state holds the
  // tree's pointer both in dom and in the searcher.
  std::unique_ptr<CDom> dom{CDom::New(nullptr, nullptr, nullptr, false)};
  CLuaInterpreter lua{false, "test.lua", true};
  Lua() {
    SLB::PushDom(lua.L(), dom.get());
    lua_setglobal(lua.L(), "dom");
    dom->RegisterLoader(lua.L());
  }
  // Runs the chunk; gives (status, the text of its result or the error).
  std::pair<int, std::string> Run(const std::string& chunk) {
    wxStringInputStream in(wxString::FromUTF8(chunk));
    wxMemoryOutputStream out;
    int status = lua.RunScript(in, 0, 1, "chunk", out);
    if (status != 0) return {status, lua.GetErrorInfo().utf8_string()};
    // luaL_tolstring pushes the result's text above the result, hence the pop of 2, which leaves
    // the stack empty as the check at the end of the first test needs.
    const char* s = luaL_tolstring(lua.L(), -1, nullptr);
    std::string text = s ? s : "";
    lua_pop(lua.L(), 2);
    return {0, text};
  }
};

TEST(LuaInterpreter, RunScriptGivesLuaStatusesAndTheTraceback) {
  Lua l;
  struct Case {
    std::string chunk;
    int status;
    std::string part;  // of the result, or of the error text
  };
  // A chunk may appear twice to test two parts of one error text: the message and Traceback's
  // "stack traceback:". Status 2 is a run-time error; 3 covers both a syntax error and a chunk
  // refused by RunScript's text-only mode.
  const Case cases[] = {
      {"return 7", 0, "7"},
      {"return 'x' .. 1", 0, "x1"},
      {"local function f() error('boom') end f()", 2, "boom"},
      {"local function f() error('boom') end f()", 2, "stack traceback:"},
      {"error({})", 2, "error object is a table value"},
      {"return (", 3, "unexpected symbol"},
      {std::string("\x1bLua", 4), 3, "attempt to load a binary chunk"},
  };
  for (const auto& c : cases) {
    auto [status, text] = l.Run(c.chunk);
    EXPECT_EQ(status, c.status) << c.chunk;
    EXPECT_NE(text.find(c.part), std::string::npos) << c.chunk << " -> " << text;
  }
  // Each Run, failed or not, must leave nothing on the stack.
  EXPECT_EQ(lua_gettop(l.lua.L()), 0);
}

// The application's shell commands start with nothing blocked, whatever the
// host holds, and give Lua's own results.
TEST(LuaInterpreter, ShellCommandsStartWithNoSignalBlockedAndGiveLuasResults) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // SIGTERM is blocked in this thread before the state exists, yet the command's grep of SigBlk
  // must still show an all-zero mask.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  Lua l;
  auto [status, text] = l.Run(R"(
    local f = io.popen("grep SigBlk /proc/self/status")
    local blocked = f:read("*a")
    local closed = {f:close()}
    local w = io.popen("cat > /dev/null", "w")
    w:write("x")
    local written = {w:close()}
    local failed, exited, fine = {os.execute("exit 3")}, {os.execute("kill -9 $$")}, {os.execute("true")}
    local bad = {pcall(io.popen, "true", "rw")}
    local all = {blocked, closed, written, failed, exited, fine, {os.execute()}, {bad[1]}}
    local out = {}
    for _, t in ipairs(all) do
      if type(t) == "string" then out[#out + 1] = t else
        for i = 1, 3 do out[#out + 1] = tostring(t[i]) end
      end
    end
    return table.concat(out, " ")
  )");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(status, 0) << text;
  // The expected text reads in groups: the SigBlk line; true exit 0 for each closed pipe; nil exit
  // 3 and nil signal 9 from a failing and a killed shell; true exit 0; os.execute() giving only
  // true, then two nils; and false because "rw" makes io.popen raise.
  EXPECT_EQ(text, "SigBlk:\t0000000000000000\n true exit 0 true exit 0 nil exit 3 nil signal 9 true exit 0 true nil nil "
                  "false nil nil");
}

TEST(LuaInterpreter, PackagePathsPutOursBeforeLuaDefaults) {
  Lua l;
  l.lua.SetPackagePaths("/opt/q/bin", "/x/?.lua", "");
  auto [status, path] = l.Run("return package.path");
  // rfind(..., 0) == 0 checks a prefix, since Lua's default follows. The empty cpath argument is
  // left out, so cpath starts with the bin entries.
  EXPECT_EQ(path.rfind("/x/?.lua;/opt/q/bin/?.lua;", 0), 0u) << path;
  auto [status2, cpath] = l.Run("return package.cpath");
  EXPECT_EQ(cpath.rfind("/opt/q/bin/?.so;/opt/q/bin/lib/?.so;", 0), 0u) << cpath;
}

TEST(DomBinder, MembersReachTheTree) {
  Lua l;
  l.dom->Set("app.name", "hy_agent");
  // The handle is stored in the tree and read back by the chunk through dom:Get as a number.
  std::int64_t ev = CreateEventHandle(false, false);
  l.dom->Set("test.event", ev);
  struct Case {
    std::string chunk, result;
  };
  // ConditionWait returns the count 2 in both cases. WaitEvent on an unknown handle gives nil and
  // code 6. After SignalEvent a wait gives true, and the next wait times out to false. A tree with
  // no work folder makes GetPluginWorkdir fail with code 3.
  const Case cases[] = {
      {"return dom:Get('app.name')", "hy_agent"},
      {"return tostring(dom:Get('missing'))", "nil"},
      {"dom:Set('n', 5); return dom:Get('n') + 1", "6"},
      {"dom:Set('b', false); return tostring(dom:Get('b'))", "false"},
      {"dom:Set('n', nil); return tostring(dom:Get('n'))", "nil"},
      {"dom:Set('s', 'v'); dom:SetNil('s'); return tostring(dom:Get('s'))", "nil"},
      {"dom:ConditionRaise('c'); dom:ConditionRaise('c'); return dom:ConditionCount('c')", "2"},
      {"return dom:ConditionWait('c', 1, 10)", "2"},
      {"return dom:ConditionWait('c', 2, 10)", "2"},
      {"local ok, code = dom:WaitEvent(999999, 0); return tostring(ok) .. ' ' .. code", "nil 6"},
      {"local h = dom:Get('test.event'); dom:SignalEvent(h); return tostring(dom:WaitEvent(h, 1000))", "true"},
      {"return tostring(dom:WaitEvent(dom:Get('test.event'), 10))", "false"},
      {"return tostring(dom:ShouldExit(0))", "false"},
      {"return getmetatable(dom).__class", "SLB.Dom"},
      {"local ok, code = dom:GetPluginWorkdir('x'); return tostring(ok) .. ' ' .. code", "nil 3"},
  };
  for (const auto& c : cases) {
    auto [status, text] = l.Run(c.chunk);
    EXPECT_EQ(status, 0) << c.chunk << " -> " << text;
    EXPECT_EQ(text, c.result) << c.chunk;
  }
  // Dropping dom and collecting twice runs the no-op __gc; the tree must keep its values.
  l.Run("dom = nil; collectgarbage(); collectgarbage()");
  EXPECT_EQ(l.dom->Get("app.name"), "hy_agent");  // collecting the object left the tree alone
  CloseEventHandle(ev);
}

TEST(ZipLoader, FindsModulesInTheArchivesOfZippathAfterPackagePath) {
  fs::path dir = fs::temp_directory_path() / ("lua_test-" + std::to_string(getpid()));
  fs::create_directories(dir / "src/a");
  fs::create_directories(dir / "src/c");
  std::ofstream(dir / "src/a/b.lua") << "return { name = 'a.b from zip' }\n";
  std::ofstream(dir / "src/c/init.lua") << "return { name = 'c from zip' }\n";
  // Builds mods.zip with the zip tool, holding a/b.lua and c/init.lua, one for each file form the
  // searcher tries.
  std::string cmd = "cd '" + (dir / "src").string() + "' && zip -qr ../mods.zip a c";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Lua l;
  // A bin folder that does not exist keeps package.path from finding the sources; missing.zip is
  // listed first, so an absent archive must be passed over.
  l.lua.SetPackagePaths((dir / "none").c_str(), "", "");
  l.dom->SetWx("app.lua.zippath", wxString((dir / "missing.zip").string() + ";" + (dir / "mods.zip").string()));
  EXPECT_EQ(l.Run("return require('a.b').name").second, "a.b from zip");
  EXPECT_EQ(l.Run("return require('c').name").second, "c from zip");
  auto [status, text] = l.Run("return require('z')");
  EXPECT_EQ(status, 2);
  // The "no file" lines the searcher returns become part of require's error.
  EXPECT_NE(text.find("mods.zip:z.lua"), std::string::npos) << text;
  fs::remove_all(dir);
}

TEST(DumpAllLua, WritesTheRunningStackAndReachableCoroutines) {
  fs::path work = fs::temp_directory_path() / ("lua_dump_test-" + std::to_string(getpid()));
  Lua l;
  l.dom->SetWx("app.name", wxString("hy_dump"));
  l.dom->SetWx("app.path.work", wxString(work.string()));
  // The dump goes to the disk log, whose path follows from app.path.work and app.name.
  ASSERT_EQ(DiskLogPath(), (work / "diag" / "hy_dump.log").string());
  // Registered as a global so the chunk can call it like any function; the expected count of 2 is
  // the running thread plus workers.one.
  lua_register(l.lua.L(), "DumpAllLua", CDom::DumpAllLua);
  auto [status, text] = l.Run(
      "workers = { one = coroutine.create(function() coroutine.yield() end) }\n"
      "coroutine.resume(workers.one)\n"
      "local function deep_in_the_app() local n = DumpAllLua(dom, nil, true, true, true); return n end\n"
      "local n = deep_in_the_app(); return n");
  EXPECT_EQ(status, 0) << text;
  EXPECT_EQ(text, "2");
  std::ifstream in(work / "diag" / "hy_dump.log");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_NE(s.str().find("deep_in_the_app"), std::string::npos) << s.str();
  EXPECT_NE(s.str().find("Lua stack of coroutine workers.one:"), std::string::npos) << s.str();

  // A local of a suspended coroutine whose text fails: the dump fails in its
  // own protected call, the coroutine stays suspended and runs on.
  std::tie(status, text) = l.Run(
      "workers = { two = coroutine.create(function()\n"
      "  local keep = setmetatable({}, { __tostring = function() error('no text for this') end })\n"
      "  coroutine.yield(); return tostring(keep ~= nil) end) }\n"
      "coroutine.resume(workers.two)\n"
      "local ok, err = pcall(DumpAllLua, dom, nil, true, true, true)\n"
      "local after = coroutine.status(workers.two)\n"
      "local _, back = coroutine.resume(workers.two)\n"
      "return table.concat({tostring(ok), tostring(tostring(err):match('no text for this')), after, tostring(back)}, ' ')");
  EXPECT_EQ(status, 0) << text;
  EXPECT_EQ(text, "false no text for this suspended true");
  fs::remove_all(work);
}

}  // namespace
}  // namespace HyaCore
