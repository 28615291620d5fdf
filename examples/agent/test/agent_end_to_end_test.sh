#!/usr/bin/env bash
# agent_end_to_end_test.sh BUILD_BIN: the whole agent as `make run CLOUD=1` starts it
# (tools/run_agent.sh: the notifier service, a headless tray, the agent host with the
# reference application, its runner and hub, a TLS mosquitto as the cloud), driven
# from outside as a user would: events appended to the events file, commands and
# heartbeats published on the cloud, the hub killed, the whole agent interrupted.
# Every wait is bounded; every process it started is ended at exit.
set -euo pipefail

BIN=$(cd "$1" && pwd)
SRC=$(cd "$(dirname "$0")/../../.." && pwd)
T=$(mktemp -d /tmp/hya-e2e.XXXXXX)
RUN=$T/run
LOGS=$RUN/logs
AGENT_LOG=$LOGS/agent.log

# A free loopback port for the cloud.
PORT=
for _ in $(seq 50); do
  p=$((20000 + RANDOM % 20000))
  ss -Htln "sport = :$p" | grep -q . || { PORT=$p; break; }
done
[ -n "$PORT" ] || { echo "no free port"; exit 1; }

OURS=()  # pids this script started itself (besides the agent's script)
RUN_PID=

fail() {
  echo "FAIL: $*" >&2
  for f in "$AGENT_LOG" "$LOGS/cloud.log" "$T/cloud2.log" "$T/run.log"; do
    [ -f "$f" ] && { echo "--- tail of $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}

cleanup() {
  local pid
  if [ -n "$RUN_PID" ] && kill -0 "$RUN_PID" 2> /dev/null; then
    kill -INT "$RUN_PID" 2> /dev/null || true
    for _ in $(seq 400); do kill -0 "$RUN_PID" 2> /dev/null || break; sleep 0.1; done
  fi
  # What is left of a failed run, by the ids it recorded.
  for pid in "${OURS[@]}" $(cat "$RUN"/*.pid 2> /dev/null); do kill -KILL "$pid" 2> /dev/null || true; done
  for pid in "${OURS[@]}"; do wait "$pid" 2> /dev/null || true; done
  rm -rf "$T"
}
trap cleanup EXIT

# wait_for WHAT SECONDS COMMAND...: the command every 0.1 s until it succeeds, or fail.
wait_for() {
  local what=$1 seconds=$2 i
  shift 2
  for ((i = 0; i < seconds * 10; i++)); do
    "$@" > /dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "no $what after $seconds s"
}
count() { grep -c -- "$1" "$2" 2> /dev/null || true; }
at_least() { [ "$(count "$1" "$2")" -ge "$3" ]; }

# cloud_sub OUT: a subscriber on the cloud for the events and the heartbeat answers.
cloud_sub() {
  mosquitto_sub -h 127.0.0.1 -p "$PORT" --cafile "$RUN/cloud/ca.crt" -i "$2" -q 1 -v \
    -t '$aws/rules/events_activity' -t 'cmd/hyagent/agent-1/req/hb/json/res' > "$1" 2> /dev/null &
  OURS+=($!)
}
cloud_pub() { mosquitto_pub -h 127.0.0.1 -p "$PORT" --cafile "$RUN/cloud/ca.crt" -q 1 -t "$1" -m "$2"; }
event() { echo "$1" >> "$RUN/work/events.in"; }

# Started in the background, a script ignores SIGINT unless it is given back its default.
CLOUD=1 CLOUD_PORT=$PORT RUN_DIR=$RUN setsid env --default-signal=INT "$SRC/tools/run_agent.sh" "$BIN" > "$T/run.log" 2>&1 &
RUN_PID=$!

wait_for "connection of the application to the hub" 60 grep -q 'connected to the hub as hya' "$AGENT_LOG"
wait_for "bridge connection to the cloud" 60 grep -q 'as agent-1' "$LOGS/cloud.log"
cloud_sub "$T/cloud.out" e2e-sub
wait_for "cloud subscriber" 20 grep -q 'as e2e-sub' "$LOGS/cloud.log"
AGENT_PID=$(cat "$RUN/agent.pid")
RUNNER_PID=$(pgrep -P "$AGENT_PID" -x hya-connect)
hub_pid() { pgrep -P "$RUNNER_PID" -x hya-connect; }
ALL_PIDS=("$(cat "$RUN/notifier-service.pid")" "$(cat "$RUN/tray.pid")" "$AGENT_PID" "$RUNNER_PID" "$(hub_pid)")

echo "road of one event"
event "e2e-one"
wait_for "event at the cloud" 20 grep -qx '$aws/rules/events_activity e2e-one' "$T/cloud.out"

echo "road of one notification"
AM='{"type":"AntiMalware","data":{"malware":"E2E_Test_Detection","infected_resource":"/srv/e2e/sample.bin","multiple_spyware":0,"scanType":1,"scanAction":2,"scanResult":0,"errorCode":0,"time":1765000000,"target":"","targetType":0}}'
cloud_pub cmd/hyagent/agent-1/req/notify "$AM"
wait_for "notification at the tray's pipe" 20 grep -qF "ui received cmd buffer json ${#AM} bytes: $AM" "$LOGS/tray.log"
wait_for "event in the tray's list" 10 grep -qh '"event":"am".*"malware":"E2E_Test_Detection".*"size":1' "$LOGS"/tray-*.jsonl
wait_for "toast in the tray's view log" 10 grep -qh '"event":"toast".*"kind":"am".*"malware":"E2E_Test_Detection".*"resource":"sample.bin"' "$LOGS"/tray-*.jsonl

echo "cloud command and heartbeat"
cloud_pub cmd/hyagent/agent-1/req/cmd/ping "are you there"
wait_for "cloud command at the application" 20 grep -qF 'received cmd/hya/cloud/cmd/hyagent/agent-1/req/cmd/ping: are you there' "$AGENT_LOG"
cloud_pub cmd/hyagent/agent-1/req/hb/json '{"Id":1,"Method":"GET","URL":"/status"}'
wait_for "heartbeat answer at the cloud" 20 grep -q '^cmd/hyagent/agent-1/req/hb/json/res .*"StatusCode":200' "$T/cloud.out"
grep -q 'heartbeat: answered GET /status HTTP/1.1 with 200' "$AGENT_LOG" || fail "the application did not answer the heartbeat"
UNIT=$(grep '^cmd/hyagent/agent-1/req/hb/json/res .*"StatusCode":200' "$T/cloud.out" | head -1 | grep -o '"Unit":"[^"]*"' | cut -d'"' -f4)
echo "$UNIT" | base64 -d | grep -q '"status":"ok"' || fail "the heartbeat answer's body is not the status: $UNIT"

echo "12 events with the cloud stopped, 10 arrive, none twice"
kill -TERM "$(cat "$RUN/cloud.pid")"
wait_for "end of the cloud" 20 test ! -e "$RUN/cloud.pid"
acked=$(count 'mqtt: id [0-9]* acknowledged' "$AGENT_LOG")
for i in $(seq 12); do event "offline-$i"; done
wait_for "acknowledgement of the 12 events" 30 at_least 'mqtt: id [0-9]* acknowledged' "$AGENT_LOG" $((acked + 12))
setsid "$SRC/tools/stand_in_cloud.sh" "$RUN/cloud" "$PORT" > "$T/cloud2.log" 2>&1 &
OURS+=($!)
wait_for "restarted cloud" 20 grep -q 'Opening ipv4 listen socket on port' "$T/cloud2.log"
cloud_sub "$T/cloud2.out" e2e-sub2
wait_for "cloud subscriber" 20 grep -q 'as e2e-sub2' "$T/cloud2.log"
wait_for "bridge reconnection" 60 grep -q 'as agent-1' "$T/cloud2.log"
wait_for "10 stored events at the cloud" 30 at_least ' offline-' "$T/cloud2.out" 10
sleep 2  # time for any surplus or repeated copy to arrive too
offline=$(grep -o ' offline-[0-9]*$' "$T/cloud2.out" || true)
[ "$(echo "$offline" | wc -l)" = 10 ] || fail "not 10 offline events at the cloud: $offline"
[ "$(echo "$offline" | sort -u | wc -l)" = 10 ] || fail "an offline event arrived twice: $offline"

echo "the hub killed twice"
for k in 1 2; do
  old=$(hub_pid)
  reconnects=$(count 'connected to the hub as hya' "$AGENT_LOG")
  kill -KILL "$old"
  event "while-restarting-$k"
  wait_for "hub restarted by the runner" 20 sh -c "p=\$(pgrep -P $RUNNER_PID -x hya-connect) && [ \"\$p\" != $old ]"
  wait_for "reconnection with the new password" 30 at_least 'connected to the hub as hya' "$AGENT_LOG" $((reconnects + 1))
  ALL_PIDS+=("$(hub_pid)")
done
grep -q 'the hub restarted: reconnecting with the new password' "$AGENT_LOG" || fail "no reconnection for a new auth record"
event "after-kills"
for e in while-restarting-1 while-restarting-2 after-kills; do
  wait_for "$e at the cloud" 60 grep -qx "\$aws/rules/events_activity $e" "$T/cloud2.out"
done
# Every event the hub acknowledged reached the cloud: the ones before the kills are
# checked above, and no event is still waiting in the application.
wait_for "no event pending in the application" 20 sh -c "tail -n 200 '$AGENT_LOG' | grep 'mqtt: id [0-9]* acknowledged' | tail -1 | grep -q '(0 pending)'"

echo "SIGINT to the whole agent"
kill -INT "$RUN_PID"
for _ in $(seq 600); do kill -0 "$RUN_PID" 2> /dev/null || break; sleep 0.1; done
kill -0 "$RUN_PID" 2> /dev/null && fail "the agent did not end within 60 s of SIGINT"
status=0
wait "$RUN_PID" || status=$?
RUN_PID=
[ "$status" = 0 ] || fail "run_agent.sh ended with status $status"
grep -q 'shutdown: the runner has ended' "$AGENT_LOG" || fail "the application's shutdown did not see the runner end"
for pid in "${ALL_PIDS[@]}"; do
  kill -0 "$pid" 2> /dev/null && fail "process $pid is still running"
done
# A hub killed with SIGKILL leaves its socket; the next hub's start removes it.
left=$(find "$RUN/pipes" "$RUN/xdg" \( -type s -o -name '*.lock' \) 2> /dev/null || true)
[ -z "$left" ] || fail "left behind: $left"
ls "$RUN"/*.pid > /dev/null 2>&1 && fail "pid files left: $(ls "$RUN"/*.pid)"
echo "PASS"
