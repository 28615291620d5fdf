-- The heartbeat: the hub announces a tunnel on "cmd/hya/hb" (a JSON text
-- with its token); the application joins it as the connector (will topic
-- "$hub/tunnel/connect", the announcement as will message) and answers the
-- HTTP/1.1 request that comes through it. GET /status gives a small JSON status.
local mqtt = require "agent_mqtt"
local cjson = require "cjson"

local M = {}

local TIMEOUT = 5  -- seconds, for each step of one exchange

local reasons = {[200] = "OK", [400] = "Bad Request", [404] = "Not Found", [405] = "Method Not Allowed"}

-- The answer to one request head: status code, body.
function M.answer(head, status)
  local method, path = head:match("^(%u+) (%S+) HTTP/1%.%d\r\n")
  if not method then return 400, cjson.encode{error = "bad request"} end
  if path ~= "/status" then return 404, cjson.encode{error = "not found"} end
  if method ~= "GET" then return 405, cjson.encode{error = "method not allowed"} end
  return 200, cjson.encode(status())
end

function M.response(code, body)
  return ("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s")
      :format(code, reasons[code], #body, body)
end

-- Joins the tunnel announced by announcement and serves one exchange.
-- hub: {path, user, pass}; connect_socket as for the MQTT client; status()
-- gives the status table. True, or nil and a message.
function M.serve(announcement, hub, connect_socket, status, client_id)
  local ok, token = pcall(function() return cjson.decode(announcement).Token end)
  if not ok or type(token) ~= "string" then return nil, "heartbeat: announcement without a token" end
  local sock, err = connect_socket(hub.path)
  if not sock then return nil, "heartbeat: " .. tostring(err) end
  sock:settimeout(TIMEOUT)
  local sent, serr = sock:send(mqtt.encode_connect{
    client_id = client_id, user = hub.user, password = hub.pass, clean = true,
    will_topic = "$hub/tunnel/connect", will_message = announcement,
  })
  local ack = sent and sock:receive(4)
  local packets = ack and mqtt.decode(ack)
  if not packets or not packets[1] or packets[1].type ~= mqtt.CONNACK or packets[1].code ~= 0 then
    sock:close()
    return nil, "heartbeat: tunnel not joined: " .. tostring(serr or "no CONNACK")
  end
  -- The request head; a body (none for GET) is not read.
  local head = ""
  while not head:find("\r\n\r\n", 1, true) do
    local line, rerr = sock:receive("*l")
    if not line then
      sock:close()
      return nil, "heartbeat: request: " .. tostring(rerr)
    end
    head = head .. line .. "\r\n"
    if #head > 16384 then break end
  end
  local code, body = M.answer(head, status)
  sock:send(M.response(code, body))
  sock:close()
  return true, head:match("^[^\r]*"), code
end

return M
