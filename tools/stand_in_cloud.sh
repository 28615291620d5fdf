#!/usr/bin/env bash
# stand_in_cloud.sh [DIR] [PORT]: a local mosquitto with TLS that plays the cloud broker.
# Makes a test CA and a server certificate for localhost in DIR (default /tmp/hya-cloud),
# writes DIR/net.json, the dialer configuration that reaches this broker as the remote
# client "agent-1" (push it to the hub on set/hub/bridge/config/json), and runs mosquitto
# on 127.0.0.1:PORT (default 8883) in the foreground until Ctrl-C.
# Needs the Debian packages mosquitto and openssl.
set -euo pipefail
DIR=${1:-/tmp/hya-cloud}
PORT=${2:-8883}
mkdir -p "$DIR"
cd "$DIR"
if [ ! -f server.crt ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt \
    -days 30 -subj "/CN=Stand-in cloud CA" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
    -subj "/CN=localhost" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > server.ext
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt \
    -days 30 -extfile server.ext 2>/dev/null
fi
cat > mosquitto.conf <<CONF
listener $PORT 127.0.0.1
allow_anonymous true
cafile $DIR/ca.crt
certfile $DIR/server.crt
keyfile $DIR/server.key
CONF
[ "$(id -u)" = 0 ] && echo "user root" >> mosquitto.conf
# The CA as one JSON string: its line ends written as \n. A stand-in on this
# machine comes back within seconds when restarted: short back-off delays.
CA_JSON=$(awk 'BEGIN { ORS = "" } { printf "%s\\n", $0 }' ca.crt)
cat > net.json <<JSON
{"Net": {
  "RootCA": "$CA_JSON",
  "BackoffMin": "2s", "BackoffMax": "5s", "Jiggle": "500ms",
  "Servers": {"iot": [{"Id": "stand-in", "Host": "127.0.0.1:$PORT", "ServerName": "localhost",
                       "MQTT": {"ClientId": "agent-1", "Clean": true, "KeepAlive": 30}}]}
}}
JSON
echo "stand-in cloud on 127.0.0.1:$PORT; dialer configuration in $DIR/net.json; CA in $DIR/ca.crt" >&2
exec mosquitto -c "$DIR/mosquitto.conf"
