// The Lua application the host's tests run: one module whose behaviour the
// domain variable "case" picks.
#pragma once

namespace hya::hosttest {

// The application's init, main and shutdown each print their name. The code RunChunk gets depends
// on the case. initfail makes init return 4, and nomain leaves main undefined, which RunAppMethod
// answers with 0. The mains returning true or "abc" give 0, while "seven" gives 7 because
// lua_isnumber accepts the string "7". harden sets app.state.isHardened and signals the harden
// event that ServiceMain waits on. busyco spins inside a coroutine, so a requested dump can only
// reach it through the hook that coroutines inherit.
inline constexpr const char* kAppModule = R"lua(
local M = {}
local case = dom:Get("case") or ""
local function say(s) io.write(s, "\n"); io.flush() end

function M.init()
  say("init")
  if case == "initfail" then return 4 end
  if case == "crash" then require("crashmod") end
  if case == "overflow" then require("crashmod.overflow") end
  return 0
end

local function busy_loop()
  local x = 0
  while not dom:ShouldExit(0) do
    for i = 1, 10000 do x = x + i end
  end
  return 0
end

local mains = {
  ["true"] = function() return true end,
  text = function() return "abc" end,
  seven = function() return "7" end,
  three = function() return 3 end,
  error = function() error("boom in main") end,
  args = function()
    for i = -20, 5 do if arg[i] then say("arg[" .. i .. "]=" .. arg[i]) end end
    return 0
  end,
  keys = function()
    for key in (dom:Get("keys") or ""):gmatch("[^|]+") do say(key .. "=" .. tostring(dom:Get(key))) end
    return 0
  end,
  env = function()
    local p = io.popen("env")
    say(p:read("*a"))
    p:close()
    return 0
  end,
  harden = function()
    dom:Set("app.state.isHardened", true)
    dom:SignalEvent(dom:Get("app.windows.service.hardenEvent"))
    return 0
  end,
  session = function()
    if dom:Get("stay") ~= "1" then dom:Set("app.exit", true) end
    local f = io.open(dom:Get("app.path.work") .. "/waiting", "w")
    f:write("waiting\n")
    f:close()
    dom:ConditionWait("app.never", 0, 3000)
    return 5
  end,
  busy = function()
    local f = io.open(dom:Get("app.path.work") .. "/busy", "w")
    f:write("busy\n")
    f:close()
    local n = busy_loop()
    return n
  end,
  -- Writes the counts of the watcher's conditions to <work>/counts whenever
  -- they change, until <work>/stop appears (60 s at most).
  watch = function()
    local work = dom:Get("app.path.work")
    local last
    for _ = 1, 600 do
      local text = ""
      for _, n in ipairs({"app.clockChange", "app.netAdaptersChanged"}) do
        text = text .. n .. "=" .. string.format("%d", dom:ConditionCount(n)) .. "\n"
      end
      if text ~= last then
        local f = io.open(work .. "/counts.tmp", "w")
        f:write(text)
        f:close()
        os.rename(work .. "/counts.tmp", work .. "/counts")
        last = text
      end
      local stop = io.open(work .. "/stop")
      if stop then stop:close() return 0 end
      dom:ConditionWait("app.never", 0, 50)
    end
    return 0
  end,
  busyco = function()
    local f = io.open(dom:Get("app.path.work") .. "/busy", "w")
    f:write("busy\n")
    f:close()
    return coroutine.wrap(function() local n = busy_loop(); return n end)()
  end,
}

if case ~= "nomain" then
  function M.main()
    say("main")
    local f = mains[case]
    if f then return f() end
    return 0
  end
end

function M.shutdown() say("shutdown") return 0 end

return M
)lua";

}  // namespace hya::hosttest
