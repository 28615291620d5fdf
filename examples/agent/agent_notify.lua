-- The application's channel to the notifier service, through lherald: an
-- "AgentStatus" record at start and then every 20 s (a tray shows the
-- unknown state after 30 s without one), and "AntiMalware" events.
local cjson = require "cjson"

local M = {}

M.PIPE = [[\\.\pipe\HalyardNotifier]]
M.STATUS_EVERY = 20  -- seconds

function M.agent_status(version)
  return cjson.encode{type = "AgentStatus", data = {
    isVirtual = false, isActivated = false, isRelay = false, combinedMode = false,
    features = {
      {name = "am", rules = -1, isRealTime = true, isConfigured = true},
      {name = "wrs", rules = -1, isRealTime = false, isConfigured = true},
    },
    components = {{class = 1, type = 1, platform = 1, language = 1, version = version}},
  }}
end

-- The record sent when a notification is asked for without a text of its own.
function M.anti_malware(now)
  return cjson.encode{type = "AntiMalware", data = {
    malware = "Eicar_test_file", infected_resource = "/tmp/eicar.com", multiple_spyware = 0,
    scanType = 0, scanAction = 1, scanResult = 0, errorCode = 0, time = now, target = "", targetType = 0,
  }}
end

local Channel = {}
Channel.__index = Channel

function M.new(lherald, log)
  return setmetatable({lherald = lherald, log = log, ch = nil, last_status = nil}, Channel)
end

-- Sends one JSON text, opening the pipe first when needed; a failed send
-- closes the channel, and the next send opens it again.
function Channel:send(text)
  if not self.ch then
    local ch, code, msg = self.lherald.Open(1000, M.PIPE)
    if not ch then
      self.log("notify: %s (%s)", tostring(msg), tostring(code))
      return nil
    end
    self.ch = ch
  end
  local ok, code, msg = self.ch:SendJSON(text)
  if not ok then
    self.log("notify: %s (%s)", tostring(msg), tostring(code))
    self.ch:Close()
    self.ch = nil
    return nil
  end
  return true
end

function Channel:tick(now, version)
  if self.last_status and now - self.last_status < M.STATUS_EVERY then return end
  self.last_status = now
  if self:send(M.agent_status(version)) then self.log("notify: AgentStatus sent") end
end

function Channel:close()
  if self.ch then self.ch:Close() end
  self.ch = nil
end

return M
