-- A small MQTT 3.1.1 client for the reference agent application: the packet
-- codec (pure functions over Lua strings) and a client over a Unix stream
-- socket (lua-socket's socket.unix) that keeps its unacknowledged QoS 1
-- messages and sends them again, flagged DUP, after a reconnection.
--
-- After each CONNACK the client holds its QoS 1 messages until release():
-- a broker may acknowledge a message that no receiver is connected for yet
-- (the hub just started, its bridge not yet in), so the application releases
-- them once it knows the broker's receivers are there.
--
-- Only what the application needs: CONNECT (with a will), CONNACK, PUBLISH
-- QoS 0 and 1, PUBACK, SUBSCRIBE, SUBACK, PINGREQ, PINGRESP, DISCONNECT.
local M = {}

M.CONNECT, M.CONNACK, M.PUBLISH, M.PUBACK = 1, 2, 3, 4
M.SUBSCRIBE, M.SUBACK, M.PINGREQ, M.PINGRESP, M.DISCONNECT = 8, 9, 12, 13, 14

local char, byte = string.char, string.byte

local function u16(n) return char(math.floor(n / 256) % 256, n % 256) end
local function str(s) return u16(#s) .. s end

-- The remaining length as MQTT writes it: 7 bits a byte, low group first.
function M.encode_length(n)
  assert(n >= 0 and n <= 268435455, "mqtt: packet too long")
  local out = {}
  repeat
    local digit = n % 128
    n = math.floor(n / 128)
    if n > 0 then digit = digit + 128 end
    out[#out + 1] = char(digit)
  until n == 0
  return table.concat(out)
end

local function packet(kind, flags, body) return char(kind * 16 + flags) .. M.encode_length(#body) .. body end

-- o: client_id, user, password, keepalive (seconds), clean, will_topic, will_message, will_qos.
function M.encode_connect(o)
  local flags = 0
  if o.clean then flags = flags + 2 end
  local payload = str(o.client_id or "")
  if o.will_topic then
    flags = flags + 4 + (o.will_qos or 0) * 8
    payload = payload .. str(o.will_topic) .. str(o.will_message or "")
  end
  if o.user then
    flags = flags + 128
    payload = payload .. str(o.user)
  end
  if o.password then
    flags = flags + 64
    payload = payload .. str(o.password)
  end
  return packet(M.CONNECT, 0, str("MQTT") .. char(4, flags) .. u16(o.keepalive or 0) .. payload)
end

function M.encode_publish(topic, payload, qos, id, dup)
  local flags = (dup and 8 or 0) + (qos or 0) * 2
  local body = str(topic) .. ((qos or 0) > 0 and u16(id) or "") .. payload
  return packet(M.PUBLISH, flags, body)
end

function M.encode_puback(id) return packet(M.PUBACK, 0, u16(id)) end

-- filters: list of {filter, qos}.
function M.encode_subscribe(id, filters)
  local body = u16(id)
  for _, f in ipairs(filters) do body = body .. str(f[1]) .. char(f[2] or 0) end
  return packet(M.SUBSCRIBE, 2, body)
end

function M.encode_pingreq() return packet(M.PINGREQ, 0, "") end
function M.encode_disconnect() return packet(M.DISCONNECT, 0, "") end

local function read_u16(s, i) return byte(s, i) * 256 + byte(s, i + 1), i + 2 end
local function read_str(s, i)
  local n
  n, i = read_u16(s, i)
  return s:sub(i, i + n - 1), i + n
end

-- Parses the body of one packet into a table {type=..., ...}; nil and a
-- message for a packet this client does not expect or that is malformed.
local function parse(kind, flags, body)
  local p = {type = kind}
  if kind == M.CONNACK then
    if #body ~= 2 then return nil, "mqtt: malformed CONNACK" end
    p.session_present, p.code = byte(body, 1) % 2 == 1, byte(body, 2)
  elseif kind == M.PUBLISH then
    p.qos, p.dup, p.retain = math.floor(flags / 2) % 4, flags >= 8, flags % 2 == 1
    if p.qos > 1 then return nil, "mqtt: QoS 2 is not supported" end
    if #body < 2 then return nil, "mqtt: malformed PUBLISH" end
    local i
    p.topic, i = read_str(body, 1)
    if i - 1 > #body then return nil, "mqtt: malformed PUBLISH" end
    if p.qos > 0 then
      if i + 1 > #body then return nil, "mqtt: malformed PUBLISH" end
      p.id, i = read_u16(body, i)
    end
    p.payload = body:sub(i)
  elseif kind == M.PUBACK then
    if #body ~= 2 then return nil, "mqtt: malformed PUBACK" end
    p.id = read_u16(body, 1)
  elseif kind == M.SUBACK then
    if #body < 3 then return nil, "mqtt: malformed SUBACK" end
    p.id = read_u16(body, 1)
    p.codes = {byte(body, 3, #body)}
  elseif kind == M.PINGRESP then
    if #body ~= 0 then return nil, "mqtt: malformed PINGRESP" end
  else
    return nil, "mqtt: unexpected packet type " .. kind
  end
  return p
end

-- Takes the whole packets from the front of buf: a list of parsed packets and
-- the bytes left over (a packet not yet complete); nil and a message when the
-- stream is malformed.
function M.decode(buf)
  local packets, pos = {}, 1
  while #buf - pos + 1 >= 2 do
    local head = byte(buf, pos)
    local len, mult, i = 0, 1, pos + 1
    local complete = false
    for _ = 1, 4 do
      if i > #buf then break end
      local d = byte(buf, i)
      len = len + (d % 128) * mult
      mult = mult * 128
      i = i + 1
      if d < 128 then
        complete = true
        break
      end
    end
    if not complete then
      if i - pos > 4 then return nil, "mqtt: malformed remaining length" end
      break
    end
    if #buf - i + 1 < len then break end
    local p, err = parse(math.floor(head / 16), head % 16, buf:sub(i, i + len - 1))
    if not p then return nil, err end
    packets[#packets + 1] = p
    pos = i + len
  end
  return packets, buf:sub(pos)
end

-- The client. socket: a function (path) -> connected lua-socket object, or nil
-- and a message (socket.unix in the application, a fake in tests).
local Client = {}
Client.__index = Client

function M.new_client(opts)
  return setmetatable({
    opts = opts,            -- client_id, keepalive, will_topic, will_message, log, connect_socket
    sock = nil,
    released = false,       -- QoS 1 messages go out (see release)
    buf = "",
    next_id = 1,
    unacked = {},           -- id -> {topic, payload}
    order = {},             -- ids in the order they were first sent
    last_sent = 0,
    acked = 0,
  }, Client)
end

function Client:log(fmt, ...) if self.opts.log then self.opts.log(fmt, ...) end end

function Client:connected() return self.sock ~= nil end

function Client:send_raw(bytes)
  if not self.sock then return nil, "mqtt: offline" end
  -- Reads never wait; a write may, for a socket whose buffer is full, 5 s at most.
  self.sock:settimeout(5)
  local ok, err = self.sock:send(bytes)
  if self.sock then self.sock:settimeout(0) end
  if not ok then
    self:drop("write: " .. tostring(err))
    return nil, err
  end
  self.last_sent = self.opts.clock()
  return true
end

function Client:drop(why)
  if self.sock then
    self:log("mqtt: connection lost: %s", why)
    self.sock:close()
    self.sock = nil
  end
  self.buf = ""
end

-- Connects to the broker at path with user and password; waits (bounded by
-- timeout seconds) for the CONNACK. QoS 1 messages wait for release().
function Client:connect(path, user, password, timeout)
  self:drop("reconnecting")
  local sock, err = self.opts.connect_socket(path)
  if not sock then return nil, err end
  sock:settimeout(timeout or 5)
  local ok, serr = sock:send(M.encode_connect{
    client_id = self.opts.client_id, user = user, password = password, clean = true,
    keepalive = self.opts.keepalive, will_topic = self.opts.will_topic, will_message = self.opts.will_message,
  })
  if not ok then
    sock:close()
    return nil, serr
  end
  -- A CONNACK is four bytes, and the broker sends nothing before it.
  local data, rerr = sock:receive(4)
  local packets = data and M.decode(data)
  local ack = packets and packets[1]
  if not ack or ack.type ~= M.CONNACK or ack.code ~= 0 then
    sock:close()
    if ack and ack.type == M.CONNACK then return nil, "mqtt: connection refused, code " .. ack.code end
    return nil, "mqtt: no CONNACK: " .. tostring(rerr or "malformed")
  end
  sock:settimeout(0)
  self.sock = sock
  self.last_sent = self.opts.clock()
  self.released = false
  return true
end

-- Sends every QoS 1 message not yet acknowledged, in its first order (those
-- sent before flagged DUP), and from now on each one as it is published.
function Client:release()
  if not self.sock or self.released then return end
  self.released = true
  for _, id in ipairs(self.order) do
    local m = self.unacked[id]
    if m and self.sock then
      self:send_raw(M.encode_publish(m.topic, m.payload, 1, id, m.sent))
      m.sent = true
    end
  end
end

function Client:releasing() return self.released and self.sock ~= nil end

function Client:take_id()
  for _ = 1, 65535 do
    local id = self.next_id
    self.next_id = id % 65535 + 1
    if not self.unacked[id] then return id end
  end
  error("mqtt: no free packet id")
end

-- Publishes; a QoS 1 message is kept until its PUBACK, and sent at the next
-- release() if the client is offline or holding now. Gives the packet id (QoS 1).
function Client:publish(topic, payload, qos)
  if (qos or 0) == 0 then return self:send_raw(M.encode_publish(topic, payload, 0)) end
  local id = self:take_id()
  local m = {topic = topic, payload = payload, sent = false}
  self.unacked[id] = m
  self.order[#self.order + 1] = id
  if self:releasing() then
    self:send_raw(M.encode_publish(topic, payload, 1, id, false))
    m.sent = true
  end
  return id
end

function Client:pending() return #self.order end

function Client:subscribe(filters) return self:send_raw(M.encode_subscribe(self:take_id(), filters)) end

-- Reads what the socket has (it must be readable, or this returns at once),
-- answers PUBLISH QoS 1 with PUBACK and settles PUBACKs; gives the received
-- messages ({topic, payload, qos}) in order.
function Client:read()
  if not self.sock then return {} end
  local data, err, partial = self.sock:receive(65536)
  data = data or partial
  if data and #data > 0 then self.buf = self.buf .. data end
  local packets, rest = M.decode(self.buf)
  if not packets then
    self:drop(rest)
    return {}
  end
  self.buf = rest
  local messages = {}
  for _, p in ipairs(packets) do
    if p.type == M.PUBLISH then
      if p.qos == 1 then self:send_raw(M.encode_puback(p.id)) end
      messages[#messages + 1] = p
    elseif p.type == M.PUBACK then
      self:settle(p.id)
    end
  end
  if err == "closed" then self:drop("closed by the broker") end
  return messages
end

function Client:settle(id)
  if not self.unacked[id] then return end
  self.unacked[id] = nil
  self.acked = self.acked + 1
  self:log("mqtt: id %d acknowledged (%d pending)", id, #self.order - 1)
  for i, v in ipairs(self.order) do
    if v == id then
      table.remove(self.order, i)
      break
    end
  end
end

-- Keeps the connection alive: a PINGREQ when nothing was sent for half the keep-alive.
function Client:tick()
  local ka = self.opts.keepalive or 0
  if self.sock and ka > 0 and self.opts.clock() - self.last_sent >= ka / 2 then self:send_raw(M.encode_pingreq()) end
end

function Client:disconnect()
  if self.sock then
    self.sock:send(M.encode_disconnect())
    self.sock:close()
    self.sock = nil
  end
end

return M
