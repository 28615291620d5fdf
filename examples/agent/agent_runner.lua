-- The hub's runner as the application's child: `hya-connect main [CONFIG]`
-- with its standard input and output on pipes (one JSON record a line each
-- way), its standard error left to the host's.
local unistd = require "posix.unistd"
local wait = require "posix.sys.wait"
local signal = require "posix.signal"
local socket = require "socket"
local cjson = require "cjson"

local M = {}
local Runner = {}
Runner.__index = Runner

-- Starts program ("main", config) in dir. Gives the runner, or nil and a message.
function M.start(program, config, dir, log)
  if not unistd.access(program, "x") then return nil, program .. ": not an executable file" end
  local in_r, in_w = unistd.pipe()
  local out_r, out_w = unistd.pipe()
  if not in_r or not out_r then return nil, "pipe: " .. tostring(in_w or out_w) end
  local pid, err = unistd.fork()
  if not pid then return nil, "fork: " .. tostring(err) end
  if pid == 0 then
    unistd.dup2(in_r, 0)
    unistd.dup2(out_w, 1)
    for _, fd in ipairs{in_r, in_w, out_r, out_w} do unistd.close(fd) end
    if dir then unistd.chdir(dir) end
    unistd.exec(program, {"main", config or ""})
    unistd._exit(127)
  end
  unistd.close(in_r)
  unistd.close(out_w)
  log("runner: started %s main %s (pid %d)", program, config or "", pid)
  return setmetatable({pid = pid, stdin = in_w, stdout = out_r, buf = "", log = log}, Runner)
end

-- For socket.select: the runner's standard output as a readable descriptor.
function Runner:readable()
  local fd = self.stdout
  return {getfd = function() return fd end, dirty = function() return false end}
end

-- Reads what the runner wrote; gives the whole records (decoded tables) and
-- whether its output has ended.
function Runner:read()
  local records = {}
  if not self.stdout then return records, true end
  local data = unistd.read(self.stdout, 65536)
  if not data or #data == 0 then
    unistd.close(self.stdout)
    self.stdout = nil
    return records, true
  end
  self.buf = self.buf .. data
  for line in self.buf:gmatch("([^\n]*)\n") do
    local ok, rec = pcall(cjson.decode, line)
    if ok and type(rec) == "table" then records[#records + 1] = rec
    elseif line:match("%S") then self.log("runner: not a record: %s", line:sub(1, 200)) end
  end
  self.buf = self.buf:match("[^\n]*$")
  return records, false
end

function Runner:send(record)
  if not self.stdin then return nil end
  return unistd.write(self.stdin, cjson.encode(record) .. "\n")
end

-- True once the runner has ended (reaped here).
function Runner:ended()
  if not self.pid then return true end
  local pid, how, status = wait.wait(self.pid, wait.WNOHANG)
  if pid == self.pid then
    self.log("runner: ended (%s %s)", tostring(how), tostring(status))
    self.pid = nil
    return true
  end
  return false
end

-- Says goodbye: the goodbye record, the end of its input and the console
-- interrupt, on which it tells the hub goodbye and ends once the hub has
-- ended. Waits at most timeout seconds, then ends it with SIGKILL.
function Runner:stop(timeout)
  if not self.pid then return true end
  self:send{Topic = "goodbye", Body = "aHlh"}  -- Body: "hya" in Base64
  if self.stdin then
    unistd.close(self.stdin)
    self.stdin = nil
  end
  signal.kill(self.pid, signal.SIGINT)
  local deadline = socket.gettime() + timeout
  while socket.gettime() < deadline do
    if self:ended() then return true end
    socket.sleep(0.05)
  end
  self.log("runner: still running after %d s, killed", timeout)
  signal.kill(self.pid, signal.SIGKILL)
  wait.wait(self.pid)
  self.pid = nil
  return false
end

return M
