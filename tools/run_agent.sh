#!/usr/bin/env bash
# run_agent.sh BUILD_BIN: the whole agent in the foreground, without root or systemd:
# the notifier service (-dbgsvc), one tray program (headless without a display), and
# the agent host (hya_console) with the reference application (examples/agent), which
# starts the hub through its runner. With CLOUD=1 also a local TLS mosquitto as the
# cloud (tools/stand_in_cloud.sh), to which the hub's bridge connects.
#
# Everything lives in RUN_DIR (default /tmp/hya-agent-<uid>, made anew): logs/, the
# pipe folder pipes/, the host's work folder work/ (the runner's log files in
# work/diag/), the events file work/events.in. Ctrl-C (SIGINT or SIGTERM) ends the
# processes in order: the agent host (the application's shutdown says goodbye to the
# runner, which ends the hub), the tray, the notifier service, the cloud; status 0.
#
# Environment: RUN_DIR, CLOUD=1, CLOUD_PORT (8883), STOP_TIMEOUT (seconds each
# process has to end, 20). A script that starts it in the background gives it
# SIGINT back first (`env --default-signal=INT`): a shell without job control
# starts background commands with SIGINT ignored, and that cannot be trapped.
set -euo pipefail

BIN=$(cd "${1:?usage: run_agent.sh BUILD_BIN}" && pwd)
SRC=$(cd "$(dirname "$0")/.." && pwd)
RUN=${RUN_DIR:-/tmp/hya-agent-$(id -u)}
CLOUD=${CLOUD:-}
CLOUD_PORT=${CLOUD_PORT:-8883}
STOP_TIMEOUT=${STOP_TIMEOUT:-20}

for tool in lua5.2 setsid; do
  command -v "$tool" > /dev/null || { echo "run_agent.sh: $tool is missing (make deps installs it)" >&2; exit 1; }
done
lua5.2 -e 'require "socket.unix"; require "posix.unistd"; require "cjson"' 2> /dev/null ||
  { echo "run_agent.sh: lua-socket, lua-posix or lua-cjson is missing (make deps installs them)" >&2; exit 1; }

rm -rf "$RUN"
mkdir -p "$RUN/logs" "$RUN/work" "$RUN/appdata" "$RUN/xdg"
mkdir -m 0700 "$RUN/pipes"
chmod 0700 "$RUN" "$RUN/xdg"
LOGS=$RUN/logs

# The notifier's traces (service and tray) on their standard error: every level and component.
NOTIFIER_KEY="$RUN/registry/HKCU/Software/Quillon/Halyard Notifier"
mkdir -p "$NOTIFIER_KEY"
printf '"DebugLevel"=dword:0000ffff\n"DebugComponents"=dword:ffffffff\n' > "$NOTIFIER_KEY/.values"

export HYA_PIPE_DIR=$RUN/pipes HYA_COMMON_APPDATA=$RUN/appdata HYA_REGISTRY_DIR=$RUN/registry
export HYA_DESKTOP_SHELLS=none HYA_DEBUG_STDERR=1 XDG_RUNTIME_DIR=$RUN/xdg
export HYA_NOTIFIER_VIEWLOG=$LOGS
# The service starts no tray of its own (no desktop shell is named): this script starts one.
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || export HYA_NOTIFIER_HEADLESS=1

# name pid, in start order; stopped in the reverse order.
NAMES=() PIDS=()
started() { NAMES+=("$1"); PIDS+=("$2"); echo "$2" > "$RUN/$1.pid"; }

# stop_one NAME PID SIGNAL: the signal, then a bounded wait; SIGKILL after it.
stop_one() {
  local name=$1 pid=$2 sig=$3 i
  kill -0 "$pid" 2> /dev/null || return 0
  kill "-$sig" "$pid" 2> /dev/null || true
  for ((i = 0; i < STOP_TIMEOUT * 10; i++)); do
    kill -0 "$pid" 2> /dev/null || { wait "$pid" 2> /dev/null || true; rm -f "$RUN/$name.pid"; return 0; }
    sleep 0.1
  done
  echo "run_agent.sh: $name (pid $pid) did not end in ${STOP_TIMEOUT} s: killed" >&2
  kill -KILL "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
  rm -f "$RUN/$name.pid"
  STATUS=1
}

STATUS=0
stopping=
stop_all() {
  [ -n "$stopping" ] && return
  stopping=1
  echo "run_agent.sh: stopping" >&2
  local i
  for ((i = ${#NAMES[@]} - 1; i >= 0; i--)); do
    [ -n "${PIDS[i]}" ] || continue
    case ${NAMES[i]} in
      agent) stop_one agent "${PIDS[i]}" INT ;;  # the application's shutdown, then the runner's goodbye
      *) stop_one "${NAMES[i]}" "${PIDS[i]}" TERM ;;
    esac
  done
  echo "run_agent.sh: every process has ended" >&2
  exit "$STATUS"
}
trap stop_all INT TERM

# wait_for WHAT SECONDS COMMAND...: runs the command every 0.1 s until it succeeds.
wait_for() {
  local what=$1 seconds=$2 i
  shift 2
  for ((i = 0; i < seconds * 10; i++)); do
    "$@" 2> /dev/null && return 0
    sleep 0.1
  done
  echo "run_agent.sh: no $what after $seconds s" >&2
  stop_all
}

AGENT_ARGS=()
if [ -n "$CLOUD" ]; then
  setsid "$SRC/tools/stand_in_cloud.sh" "$RUN/cloud" "$CLOUD_PORT" > "$LOGS/cloud.log" 2>&1 &
  started cloud $!
  wait_for "stand-in cloud" 20 grep -q 'Opening ipv4 listen socket on port' "$LOGS/cloud.log"
  AGENT_ARGS+=(-d "agent.cloud.config=$RUN/cloud/net.json")
fi

setsid "$BIN/notifier" -dbgsvc > "$LOGS/notifier-service.log" 2>&1 &
started notifier-service $!
wait_for "notifier service" 20 test -S "$RUN/pipes/HalyardNotifierui"

setsid "$BIN/notifier" > "$LOGS/tray.log" 2>&1 &
started tray $!

setsid "$BIN/hya_console" -a hy_agent -w "$RUN/work" -l "$SRC/examples/agent/?.lua" -c "$BIN/../lib/?.so" \
  -d "agent.hub.config=$SRC/examples/agent/hya-connect.json" "${AGENT_ARGS[@]}" > "$LOGS/agent.log" 2>&1 &
started agent $!

cat << TEXT
The agent runs (Ctrl-C ends it). Logs in $LOGS:
  agent.log             the application, the hub's runner and the hub
  notifier-service.log  the notifier service
  tray.log              the tray program; tray-<pid>.jsonl what its views show
and in $RUN/work/diag/: the runner's log files and the agent host's disk log.
An event: append a line to the events file, the application publishes it on ev/hya/line:
  echo hello >> $RUN/work/events.in
TEXT
if [ -n "$CLOUD" ]; then
  cat << TEXT
  and watch it reach the cloud as \$aws/rules/events_activity:
  mosquitto_sub -h 127.0.0.1 -p $CLOUD_PORT --cafile $RUN/cloud/ca.crt -t '\$aws/rules/events_activity' -v
A notification to the tray, sent from the cloud (the application passes the body to the notifier):
  mosquitto_pub -h 127.0.0.1 -p $CLOUD_PORT --cafile $RUN/cloud/ca.crt -t cmd/hyagent/agent-1/req/notify -m ''
  grep -h '"am"\\|"toast"' $LOGS/tray-*.jsonl
TEXT
else
  echo "Without a cloud (CLOUD=1 adds one), the hub keeps events for it; the application's log shows each."
fi

# Until Ctrl-C, or until a process ends by itself.
while :; do
  for i in "${!PIDS[@]}"; do
    [ -n "${PIDS[i]}" ] && ! kill -0 "${PIDS[i]}" 2> /dev/null || continue
    wait "${PIDS[i]}" 2> /dev/null && rc=0 || rc=$?
    if [ "${NAMES[i]}" = cloud ]; then
      # A cloud goes away at times: the hub keeps the events for it and dials again.
      echo "run_agent.sh: the stand-in cloud ended (status $rc); the agent goes on" >&2
      PIDS[i]=""
      rm -f "$RUN/cloud.pid"
      continue
    fi
    echo "run_agent.sh: ${NAMES[i]} ended by itself (status $rc)" >&2
    STATUS=1
    stop_all
  done
  sleep 0.5 &
  wait $! || true
done
