-- The reference agent application: an example of what the agent's own Lua
-- application does with the programs of this repository, which the real
-- application replaces. The agent host loads it as the module named by -a
-- (hy_agent) and calls init, main and shutdown.
--
-- main starts the hub's runner (hya-connect main), takes the "auth/mqtt"
-- record named "hya" from it and connects to the hub as client "hya". It
-- publishes at QoS 1 an event "ev/hya/start" at start and one "ev/hya/line"
-- for each line appended to the events file (the line is the body), keeps
-- what the hub has not acknowledged and sends it again after a reconnection
-- (the hub restarted: the runner relays a new auth record). It receives
-- "cmd/hya/#" and "mt/hub/bridge/#". After each connection it asks
-- "get/hub/bridge/remote" (again each second until the bridge answers, which
-- it logs) and only then sends the dialer configuration and its events: a hub
-- acknowledges an event that no receiver is connected for yet. It answers
-- the heartbeat through the tunnel announced on "cmd/hya/hb", and tells the
-- notifier: "AgentStatus" at start and every 20 s, an "AntiMalware" event for
-- each "cmd/hya/notify" (its body when that is a JSON text, else a test
-- detection).
--
-- Settings (the host's -d name=value):
--   agent.hub.program  the hub program (default <app.path.bin>/hya-connect)
--   agent.hub.config   the hub's operations file (default: the built-in settings)
--   agent.cloud.config a dialer configuration sent on "set/hub/bridge/config/json"
--                      after each connection (default: none)
--   agent.events       the events file (default <app.path.work>/events.in)
local socket = require "socket"
socket.unix = require "socket.unix"
local signal = require "posix.signal"
local cjson = require "cjson"
local mqtt = require "agent_mqtt"
local runner = require "agent_runner"
local heartbeat = require "agent_heartbeat"
local notify = require "agent_notify"

local M = {}

local VERSION = "1.0"
local STOP_TIMEOUT = 10    -- seconds the runner has to end at shutdown
local RECONNECT_EVERY = 1  -- seconds between connection attempts
local POLL_EVERY = 1       -- seconds between looks at the events file (and at a stop request)

local state = {}

local function log(fmt, ...)
  io.stdout:write(os.date("!%Y-%m-%dT%H:%M:%SZ "), "agent: ", fmt:format(...), "\n")
  io.stdout:flush()
end

local function setting(key, default)
  local v = dom:Get(key)
  if v == nil or v == "" then return default end
  return tostring(v)
end

local function read_file(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local text = f:read("*a")
  f:close()
  return text
end

local function connect_socket(path)
  local s = socket.unix()
  local ok, err = s:connect(path)
  if not ok then
    s:close()
    return nil, err
  end
  return s
end

local function status()
  return {
    status = "ok", version = VERSION, uptime = math.floor(socket.gettime() - state.started),
    events = {published = state.published, acknowledged = state.client.acked, pending = state.client:pending()},
    hub = state.client:connected() and "connected" or "offline",
  }
end

local function publish_event(topic, body)
  state.published = state.published + 1
  local id = state.client:publish(topic, body, 1)
  log("event %s id %s%s: %s", topic, tostring(id), state.client:connected() and "" or " (kept until connected)", body)
end

-- Asks the hub's bridge for the remote connection's state: once it answers,
-- the bridge is connected to the hub and receives what the application sends.
local function ask_bridge(now)
  state.bridge_asked = now
  state.client:publish("get/hub/bridge/remote", "", 0)
end

local function on_connected(now)
  log("connected to the hub as %s", "hya")
  state.client:subscribe{{"cmd/hya/#", 1}, {"mt/hub/bridge/#", 0}}
  ask_bridge(now)
end

-- The bridge answered: the dialer configuration, then the events kept so far.
local function on_bridge_ready()
  if state.client:releasing() then return end
  local cloud = state.cloud_config and read_file(state.cloud_config)
  if cloud then state.client:publish("set/hub/bridge/config/json", cloud, 0) end
  log("the hub's bridge answers: %d events to send", state.client:pending())
  state.client:release()
end

local function try_connect(now)
  if not state.auth or state.client:connected() or now - state.last_attempt < RECONNECT_EVERY then return end
  state.last_attempt = now
  local ok, err = state.client:connect(state.auth.Addr, state.auth.User, state.auth.Pass, 5)
  if ok then on_connected(now)
  else log("hub connection failed: %s", tostring(err)) end
end

local function on_record(rec)
  if rec.Topic ~= "auth/mqtt" or rec.Name ~= "hya" then return end
  local old = state.auth
  state.auth = rec
  if old and old.Addr == rec.Addr and old.Pass == rec.Pass and state.client:connected() then return end
  log("auth record for hya: %s", rec.Addr)
  if old and (old.Addr ~= rec.Addr or old.Pass ~= rec.Pass) then
    log("the hub restarted: reconnecting with the new password, %d unacknowledged to send again", state.client:pending())
    state.client:drop("the hub restarted")
  end
  state.last_attempt = -math.huge
end

local function on_message(m)
  log("received %s: %s", m.topic, m.payload:sub(1, 300))
  if m.topic == "cmd/hya/hb" then
    state.heartbeats = state.heartbeats + 1
    local ok, what, code = heartbeat.serve(m.payload, {path = state.auth.Addr, user = state.auth.User, pass = state.auth.Pass},
      connect_socket, status, "hya:hb" .. state.heartbeats)
    if ok then log("heartbeat: answered %s with %d", what, code)
    else log("%s", what) end
  elseif m.topic == "mt/hub/bridge/remote" then
    on_bridge_ready()
  elseif m.topic == "cmd/hya/notify" then
    local text = m.payload
    if not pcall(cjson.decode, text) then text = notify.anti_malware(os.time()) end
    if state.notifier:send(text) then log("notify: sent %s", text) end
  end
end

-- New whole lines of the events file, each one event.
local function poll_events()
  local f = io.open(state.events_path, "rb")
  if not f then return end
  local size = f:seek("end")
  if size < state.events_offset then state.events_offset = 0 end  -- the file was cut: read it anew
  f:seek("set", state.events_offset)
  local text = f:read(size - state.events_offset) or ""
  f:close()
  local consumed = 0
  for line, nl in text:gmatch("([^\n]*)()\n") do
    consumed = nl
    if line ~= "" then publish_event("ev/hya/line", line) end
  end
  state.events_offset = state.events_offset + consumed
end

function M.init()
  state.started = socket.gettime()
  state.published, state.heartbeats, state.last_attempt, state.bridge_asked = 0, 0, -math.huge, -math.huge
  state.stop = false
  local bin = setting("app.path.bin", ".")
  local work = setting("app.path.work", ".")
  state.program = setting("agent.hub.program", bin .. "/hya-connect")
  state.hub_config = setting("agent.hub.config", "")
  state.cloud_config = setting("agent.cloud.config", nil)
  state.events_path = setting("agent.events", work .. "/events.in")
  state.work = work
  local f = io.open(state.events_path, "ab")
  if f then f:close() end
  local fh = io.open(state.events_path, "rb")
  state.events_offset = fh and fh:seek("end") or 0
  if fh then fh:close() end
  state.client = mqtt.new_client{client_id = "hya", keepalive = 30, log = log, connect_socket = connect_socket,
                                 clock = socket.gettime}
  state.notifier = notify.new(require "lherald", log)
  if not dom:Get("app.background") then
    -- Run interactively: Ctrl-C and SIGTERM end main, and the host then calls shutdown.
    local function stop() state.stop = true end
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
  end
  log("init: hub %s, events file %s", state.program, state.events_path)
  return 0
end

function M.main()
  dom:GetPluginWorkdir("diag")  -- the runner's log files go to diag/ of its working folder
  local r, err = runner.start(state.program, state.hub_config, state.work, log)
  if not r then
    log("%s", err)
    return 1
  end
  state.runner = r
  state.notifier:tick(socket.gettime(), VERSION)
  publish_event("ev/hya/start", cjson.encode{event = "start", version = VERSION, time = os.time()})
  while not state.stop and not dom:ShouldExit(0) do
    local watched = {r:readable()}
    if state.client.sock then watched[#watched + 1] = state.client.sock end
    local ready = socket.select(watched, nil, POLL_EVERY)
    if ready[watched[1]] then
      local records, ended = r:read()
      for _, rec in ipairs(records) do on_record(rec) end
      if ended then
        log("the runner's output ended")
        r:ended()
        return 1
      end
    end
    if state.client.sock and ready[state.client.sock] then
      for _, m in ipairs(state.client:read()) do on_message(m) end
    end
    local now = socket.gettime()
    try_connect(now)
    if state.client:connected() and not state.client:releasing() and now - state.bridge_asked >= 1 then ask_bridge(now) end
    poll_events()
    state.client:tick()
    state.notifier:tick(now, VERSION)
  end
  log("main: asked to stop")
  return 0
end

function M.shutdown()
  log("shutdown: %d events published, %d acknowledged, %d not", state.published, state.client.acked, state.client:pending())
  state.client:disconnect()
  state.notifier:close()
  if state.runner then
    local ended = state.runner:stop(STOP_TIMEOUT)
    log("shutdown: the runner %s", ended and "has ended" or "did not end in time")
  end
  return 0
end

return M
