-- The reference application's MQTT codec and client, against byte strings
-- written out from the MQTT 3.1.1 text and a fake socket. Run: lua5.2 agent_mqtt_test.lua
-- (package.path must reach examples/agent).
local mqtt = require "agent_mqtt"

local failures, checks = 0, 0
local function check(cond, what)
  checks = checks + 1
  if not cond then
    failures = failures + 1
    io.stderr:write("FAIL: ", what, "\n")
  end
end
local function hex(s) return (s:gsub(".", function(c) return ("%02x"):format(c:byte()) end)) end
local function eq(got, want, what) check(got == want, what .. ": got " .. hex(tostring(got)) .. ", want " .. hex(want)) end

-- Remaining lengths at each boundary of the 7-bit groups.
for _, case in ipairs{{0, "\0"}, {127, "\127"}, {128, "\128\1"}, {16383, "\255\127"}, {16384, "\128\128\1"},
                      {2097151, "\255\255\127"}, {2097152, "\128\128\128\1"}, {268435455, "\255\255\255\127"}} do
  eq(mqtt.encode_length(case[1]), case[2], "length " .. case[1])
end

-- CONNECT with user, password and a will: flags 0xc6 (user, password, will, clean).
eq(mqtt.encode_connect{client_id = "hya", user = "u", password = "p", clean = true, keepalive = 30,
                       will_topic = "w", will_message = "m"},
   "\16\27\0\4MQTT\4\198\0\30\0\3hya\0\1w\0\1m\0\1u\0\1p", "CONNECT with will")
eq(mqtt.encode_connect{client_id = "c"}, "\16\13\0\4MQTT\4\0\0\0\0\1c", "bare CONNECT")

-- PUBLISH QoS 0 has no packet id; QoS 1 has one; DUP sets bit 3.
eq(mqtt.encode_publish("a/b", "x", 0), "\48\6\0\3a/bx", "PUBLISH QoS 0")
eq(mqtt.encode_publish("a/b", "x", 1, 258), "\50\8\0\3a/b\1\2x", "PUBLISH QoS 1")
eq(mqtt.encode_publish("a/b", "x", 1, 258, true), "\58\8\0\3a/b\1\2x", "PUBLISH QoS 1 DUP")
eq(mqtt.encode_subscribe(7, {{"cmd/#", 1}}), "\130\10\0\7\0\5cmd/#\1", "SUBSCRIBE (flags 0010)")
eq(mqtt.encode_puback(65535), "\64\2\255\255", "PUBACK")

-- A long PUBLISH (two length bytes) decodes whole, and a split one waits for its rest.
local body = ("z"):rep(300)
local long = mqtt.encode_publish("t", body, 1, 9)
local packets, rest = mqtt.decode(long)
check(#packets == 1 and packets[1].payload == body and packets[1].id == 9 and rest == "", "long PUBLISH decodes")
for cut = 1, #long - 1 do
  local p, r = mqtt.decode(long:sub(1, cut))
  if not (p and #p == 0 and r == long:sub(1, cut)) then
    check(false, "a PUBLISH cut at " .. cut .. " is kept whole")
    break
  end
end
-- Several packets in one read, in order, with the start of the next kept.
packets, rest = mqtt.decode("\32\2\0\0" .. "\64\2\0\5" .. "\208\0" .. "\48")
check(#packets == 3 and packets[1].type == mqtt.CONNACK and packets[2].id == 5 and packets[3].type == mqtt.PINGRESP
      and rest == "\48", "three packets and a rest")
-- Malformed input is refused, not misread.
for _, case in ipairs{{"\32\3\0\0\0", "CONNACK of 3 bytes"}, {"\52\3\0\1t", "QoS 2 PUBLISH"},
                      {"\48\5\0\9abc", "topic longer than the packet"}, {"\50\3\0\1t", "QoS 1 without id"},
                      {"\48\255\255\255\255\1", "five length bytes"}, {"\16\0", "CONNECT from the broker"}} do
  check(mqtt.decode(case[1]) == nil, "refused: " .. case[2])
end

-- The client: QoS 1 messages wait after a CONNACK until release(); then one
-- sent but not acknowledged when the connection dropped goes out again (DUP),
-- one published while offline for the first time (no DUP), in their first
-- order; an acknowledged one does not.
local function fake_socket(incoming)
  local s = {sent = {}, incoming = incoming}
  function s:settimeout() end
  function s:send(b)
    self.sent[#self.sent + 1] = b
    return #b
  end
  function s:receive(n)
    local d = table.remove(self.incoming, 1)
    if not d then return nil, "timeout", "" end
    return d
  end
  function s:close() self.closed = true end
  return s
end
local sockets = {}
local c = mqtt.new_client{client_id = "hya", keepalive = 30, clock = function() return 0 end,
                          connect_socket = function() local s = fake_socket{"\32\2\0\0"}; sockets[#sockets + 1] = s; return s end}
check(c:connect("/hub", "hya", "pw1"), "first connect")
local held = c:publish("ev/hya/held", "H", 1)
check(#sockets[1].sent == 1, "nothing but the CONNECT before release")
c:release()
eq(sockets[1].sent[2], mqtt.encode_publish("ev/hya/held", "H", 1, held, false), "sent at release, no DUP")
sockets[1].incoming = {mqtt.encode_puback(held)}
c:read()
local a = c:publish("ev/hya/a", "A", 1)
local b = c:publish("ev/hya/b", "B", 1)
local d = c:publish("ev/hya/d", "D", 1)
sockets[1].incoming = {mqtt.encode_puback(b)}
c:read()
check(c:pending() == 2 and c.acked == 2, "two acknowledged, two pending")
c:drop("test")
local e = c:publish("ev/hya/e", "E", 1)
check(c:connect("/hub", "hya", "pw2"), "second connect")
check(#sockets[2].sent == 1, "held after the reconnection")
c:release()
local resent = {table.unpack(sockets[2].sent, 2)}
eq(table.concat(resent), mqtt.encode_publish("ev/hya/a", "A", 1, a, true) .. mqtt.encode_publish("ev/hya/d", "D", 1, d, true)
   .. mqtt.encode_publish("ev/hya/e", "E", 1, e, false), "resent after the reconnection")
check(sockets[2].sent[1]:find("pw2", 1, true), "the new password is used")
-- A QoS 1 PUBLISH from the broker is acknowledged with its own id.
sockets[2].incoming = {mqtt.encode_publish("cmd/hya/x", "go", 1, 77)}
local got = c:read()
check(#got == 1 and got[1].topic == "cmd/hya/x" and got[1].payload == "go", "message received")
eq(sockets[2].sent[#sockets[2].sent], mqtt.encode_puback(77), "PUBACK for the broker's PUBLISH")
-- Ids are never those of a message still pending.
c.next_id = a
check(c:take_id() ~= a, "a pending id is skipped")
-- A refused CONNECT (return code 5) is an error, and the client stays offline.
local refusing = mqtt.new_client{client_id = "hya", clock = function() return 0 end,
                                 connect_socket = function() return fake_socket{"\32\2\0\5"} end}
local ok, err = refusing:connect("/hub", "hya", "bad")
check(not ok and tostring(err):find("code 5") and not refusing:connected(), "refused connection")

print(("%d checks, %d failed"):format(checks, failures))
os.exit(failures == 0 and 0 or 1)
