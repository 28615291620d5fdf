#!/usr/bin/env bash
# compare.sh BUILD_DIR: the hub (BUILD_DIR/bin/hya-connect) and a private mosquitto side
# by side, driven by the same load generator (BUILD_DIR/bench/mqttload), interleaved in one
# run, and one markdown table of broker CPU per delivered message, throughput and latency.
# `make bench` runs it. BUILD_DIR/bench/floor_relay runs alongside as a third broker: one that only relays (no policy,
# log or store, acknowledging end to end as the hub does), so its CPU per message is what
# the kernel alone costs a broker in each scenario.
#
#   BENCH_RUNS=3                         runs of every scenario on every broker (the table shows medians)
#   SCENARIOS=a,b,c,d,e,f,g,h,main,crowd which scenarios (see scenario_args)
#   BENCH_SCALE=1                        multiplies every message count
#   CROWD=0,1000,10000                   idle clients held on each broker in the runs of "crowd"
#
# "crowd" runs a's and b's loads on mosquitto and the hub with CROWD idle clients connected
# to each (BUILD_DIR/bench/crowd_clients): on the hub, clients of a policy that receives none of the
# load's topics; on mosquitto, clients subscribed to another topic.
#
# Exits 1 when the load generator found a fault (loss, a QoS 0 repeat, reordering,
# damage, a stall or a missing PUBACK) in any run. Everything it starts is stopped by
# pid at exit and its temporary folder removed.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD_DIR=$(cd "${1:?usage: compare.sh BUILD_DIR}" && pwd)
RUNS=${BENCH_RUNS:-3}
SCENARIOS=${SCENARIOS:-a,b,c,d,e,f,g,h,main,crowd}
SCALE=${BENCH_SCALE:-1}
CROWD=${CROWD:-0,1000,10000}
LOAD=$BUILD_DIR/bench/mqttload
CROWD_CLIENTS=$BUILD_DIR/bench/crowd_clients
HYA=$BUILD_DIR/bin/hya-connect
FLOOR=$BUILD_DIR/bench/floor_relay
for exe in "$LOAD" "$HYA" "$FLOOR"; do [ -x "$exe" ] || { echo "compare.sh: no $exe (make build)" >&2; exit 2; }; done
command -v mosquitto >/dev/null || { echo "compare.sh: mosquitto is not installed" >&2; exit 2; }
IFS=',' read -r -a CROWD_LIST <<<"$CROWD"
# The crowd's connections are descriptors of the brokers and of crowd_clients.
ulimit -n "$(ulimit -Hn)"

# scenario_args NAME: the workload, as mqttload options. Counts are sized for about three minutes on
# 2 cores, with at least 20 clock ticks of broker CPU per run where mosquitto is at its cheapest.
scenario_args() {
  local n
  case "$1" in
    a) n=200000; echo "--qos 0" ;;
    b) n=30000; echo "--qos 1 --window 1" ;;
    c) n=100000; echo "--qos 1 --window 64" ;;
    d) n=50000; echo "--subs 4 --qos 0" ;;
    e) n=25000; echo "--pubs 4 --qos 1 --window 16" ;;
    f) n=10000; echo "--qos 1 --window 8 --size 100000" ;;
    g) n=20000; echo "--qos 0 --rate 5000" ;;
    h) n=20000; echo "--qos 1 --window 16 --rate 5000" ;;
    main) n=50000; echo "--qos 1 --window 16 --echo" ;;
    crowd) return 0 ;;  # its runs are crowd-a-N and crowd-b-N
    crowd-a-*) n=200000; echo "--qos 0" ;;
    crowd-b-*) n=30000; echo "--qos 1 --window 1" ;;
    *) return 1 ;;
  esac
  echo "--count $(awk -v n="$n" -v s="$SCALE" 'BEGIN { c = int(n * s); print c < 1 ? 1 : c }')"
}
IFS=',' read -r -a SCEN_LIST <<<"$SCENARIOS"
for s in "${SCEN_LIST[@]}"; do scenario_args "$s" >/dev/null || { echo "compare.sh: unknown scenario $s" >&2; exit 2; }; done
wants() { [[ ",$SCENARIOS," == *",$1,"* ]]; }
wants_hub() { local s; for s in "${SCEN_LIST[@]}"; do [ "$s" != main ] && return 0; done; return 1; }
wants crowd && { [ -x "$CROWD_CLIENTS" ] || { echo "compare.sh: no $CROWD_CLIENTS (make build)" >&2; exit 2; }; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/hya-bench.XXXXXX")
started=()  # pids, stopped in reverse order at exit
cleanup() {
  set +e
  exec 7>&- 8>&-
  local i pid
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do
    pid=${started[$i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

CLK_TCK=$(getconf CLK_TCK)
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }  # user + system, in clock ticks
# The CPU ticks of a pid once it has stopped working off the run (bounded: 3 s).
settled_ticks() {
  local a b
  a=$(ticks "$1")
  for _ in $(seq 30); do
    sleep 0.1
    b=$(ticks "$1")
    [ "$a" = "$b" ] && break
    a=$b
  done
  echo "$a"
}
seconds() { awk -v t="$1" -v hz="$CLK_TCK" 'BEGIN { printf "%.2f", t / hz }'; }
rss_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
# record_field FILE USER FIELD: a member of the auth record of USER, from a hub's or runner's output.
record_field() { grep -F "\"User\":\"$2\"" "$1" 2>/dev/null | head -1 | sed -n "s/.*\"$3\":\"\([^\"]*\)\".*/\1/p"; }
# await_records FILE PID USER...: waits (10 s at most) until FILE holds an auth record for every USER.
await_records() {
  local file=$1 pid=$2 user missing
  shift 2
  for _ in $(seq 100); do
    missing=""
    for user in "$@"; do [ -n "$(record_field "$file" "$user" Pass)" ] || missing=$user; done
    [ -z "$missing" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "compare.sh: no auth record for $missing from pid $pid" >&2
  return 1
}

mkdir -p "$tmp/pipes"
export HYA_PIPE_DIR=$tmp/pipes

# ---- mosquitto on a private Unix socket, password only
MOSQ_PASS=bench-$RANDOM$RANDOM
mosquitto_passwd -c -b "$tmp/mosquitto.passwd" bench "$MOSQ_PASS" >/dev/null
MOSQ_SOCK=$tmp/mosquitto.sock
# No queue limit: mosquitto's stock limit drops QoS 1 messages it has already acknowledged.
cat >"$tmp/mosquitto.conf" <<CONF
per_listener_settings false
allow_anonymous false
password_file $tmp/mosquitto.passwd
persistence false
max_queued_messages 0
user $(id -un)
log_dest file $tmp/mosquitto.log
listener 0 $MOSQ_SOCK
CONF
mosquitto -c "$tmp/mosquitto.conf" >"$tmp/mosquitto.out" 2>&1 &
MOSQ_PID=$!
started+=("$MOSQ_PID")
MOSQ_ARGS="--unix $MOSQ_SOCK --user bench --pass $MOSQ_PASS"
# await_login NAME PID SOCKET OUTPUT ARGS...: waits (10 s at most) until a client logs in to the
# broker NAME started as PID on SOCKET; else shows its OUTPUT and ends the script.
await_login() {
  local name=$1 pid=$2 sock=$3 out=$4
  shift 4
  for _ in $(seq 100); do
    [ -S "$sock" ] && "$LOAD" "$@" --probe --connect-timeout 1 >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "compare.sh: $name did not come up:" >&2
  cat "$out" >&2
  exit 1
}
# shellcheck disable=SC2086
await_login mosquitto "$MOSQ_PID" "$MOSQ_SOCK" "$tmp/mosquitto.out" $MOSQ_ARGS

# ---- the floor: a relay and nothing else
if wants_hub; then
  FLOOR_SOCK=$tmp/floor.sock
  "$FLOOR" "$FLOOR_SOCK" >"$tmp/floor.out" 2>&1 &
  FLOOR_PID=$!
  started+=("$FLOOR_PID")
  FLOOR_ARGS="--unix $FLOOR_SOCK --user floor --pass floor --pub-id pub%d --sub-id sub%d"
  # shellcheck disable=SC2086
  await_login floor_relay "$FLOOR_PID" "$FLOOR_SOCK" "$tmp/floor.out" $FLOOR_ARGS
fi

# ---- the hub on its own, configured for the benchmark; standard error to a file, as in service
if wants_hub; then
  # ChanSize is raised so that a QoS 0 flood is queued, not dropped, as mosquitto queues it.
  cat >"$tmp/hub.json" <<'CONF'
{
  "Secfile": "",
  "Hub": {
    "Addr": "bench-hub",
    "Policies": {
      "pub": {"Publish": ["bench/#"]},
      "sub": {"Receive": ["bench/#"], "Store": ["bench/#"], "StoreSize": 1000, "ChanSize": 200000},
      "fan": {"Receive": ["bench/#"], "ChanSize": 200000},
      "crowd": {"Receive": ["crowd/#"]}
    }
  }
}
CONF
  mkfifo "$tmp/hub.in"
  "$HYA" hub "$tmp/hub.json" <"$tmp/hub.in" >"$tmp/hub.out" 2>>"$tmp/hub.err" &
  HUB_PID=$!
  started+=("$HUB_PID")
  exec 7>"$tmp/hub.in"  # the hub ends when its standard input ends
  await_records "$tmp/hub.out" "$HUB_PID" pub sub fan crowd
  HUB_ADDR=$(record_field "$tmp/hub.out" pub Addr)
  HUB_COMMON="--unix $HUB_ADDR --pub-user pub --pub-pass $(record_field "$tmp/hub.out" pub Pass) --pub-id pub:%d"
  HUB_ARGS="$HUB_COMMON --sub-user sub --sub-pass $(record_field "$tmp/hub.out" sub Pass) --sub-id sub"
  HUB_FAN_ARGS="$HUB_COMMON --sub-user fan --sub-pass $(record_field "$tmp/hub.out" fan Pass) --sub-id fan:%d"
  HUB_CROWD="$HUB_ADDR crowd $(record_field "$tmp/hub.out" crowd Pass)"
fi

# ---- the runner with its hub, in a working folder of its own with diag/ for its log files
if wants main; then
  mkdir -p "$tmp/main/diag"
  cat >"$tmp/main.json" <<'CONF'
{
  "Secfile": "",
  "Hub": {
    "Addr": "bench-main",
    "Policies": {
      "hya": {"Publish": ["bench/#"], "Receive": ["bench/#"], "Store": ["bench/#"], "StoreSize": 1000, "ChanSize": 200000}
    }
  }
}
CONF
  mkfifo "$tmp/main.in"
  (cd "$tmp/main" && exec "$HYA" main "$tmp/main.json" <"$tmp/main.in" >"$tmp/main.out" 2>>"$tmp/main.err") &
  RUNNER_PID=$!
  started+=("$RUNNER_PID")
  exec 8>"$tmp/main.in"
  await_records "$tmp/main.out" "$RUNNER_PID" hya
  RUNNER_HUB_PID=$(cat /proc/"$RUNNER_PID"/task/*/children 2>/dev/null | tr ' ' '\n' | grep -m1 . || true)
  [ -n "$RUNNER_HUB_PID" ] || { echo "compare.sh: the runner has no hub child" >&2; exit 1; }
  # Stopped after the runner (which would start it again), in case the runner left it behind.
  started=("${started[@]:0:${#started[@]}-1}" "$RUNNER_HUB_PID" "$RUNNER_PID")
  # The subscriber "hya" has the stored session; the publisher receives the topic too (its policy's
  # Receive rule), so on mosquitto it subscribes as well (--echo) and both brokers carry the same load.
  MAIN_ARGS="--unix $(record_field "$tmp/main.out" hya Addr) --user hya --pass $(record_field "$tmp/main.out" hya Pass)"
  MAIN_ARGS="$MAIN_ARGS --sub-id hya --pub-id hya:pub%d"
fi

# ---- the runs, interleaved: run r of every scenario on every broker, then run r+1
RESULTS=$tmp/results.txt
: >"$RESULTS"
# measure SCENARIO RUN TARGET PID AUX_PID ARGS...: one mqttload run; appends its result line.
measure() {
  local s=$1 r=$2 target=$3 pid=$4 aux=$5 line rc c0 c1 a0=0 a1=0
  shift 5
  c0=$(settled_ticks "$pid")
  [ "$aux" = - ] || a0=$(settled_ticks "$aux")
  set +e
  # shellcheck disable=SC2046
  line=$("$LOAD" "$@" $(scenario_args "$s") --topic "bench/$s" --connect-timeout 20 --idle-timeout 10 --timeout 300 2>&1)
  rc=$?
  set -e
  [[ "$line" == *error=* ]] || line="ok=0 error=no result line (exit $rc): ${line//$'\n'/ }"
  c1=$(settled_ticks "$pid")
  [ "$aux" = - ] || a1=$(settled_ticks "$aux")
  : >"$tmp/hub.err" 2>/dev/null || true  # the hub logs every message: keep only the current run's lines
  : >"$tmp/main.err" 2>/dev/null || true
  echo "sc=$s run=$r target=$target rc=$rc cpu_s=$(seconds $((c1 - c0))) aux_cpu_s=$(seconds $((a1 - a0))) $line" >>"$RESULTS"
  printf '  run %s %-4s %-9s rc=%s %s\n' "$r" "$s" "$target" "$rc" "$(grep -o 'msgs_per_s=[0-9]*' <<<"$line")" >&2
}

# crowd_hold NAME N SOCKET USER PASS ID_PREFIX [TOPIC]: N idle clients held by crowd_clients on
# a broker (its pid in CROWD_PIDS), subscribed to TOPIC if given, once all are connected (120 s at
# most); false when they did not come.
CROWD_PIDS=()
crowd_hold() {
  local name=$1 n=$2 out
  out=$tmp/crowd.$name
  rm -f "$out.in" && mkfifo "$out.in"
  "$CROWD_CLIENTS" "$3" "$4" "$5" "$n" "$6" "${7:-}" <"$out.in" >"$out.out" 2>&1 &
  CROWD_PIDS+=("$!")
  started+=("$!")
  exec {CROWD_FD}>"$out.in"  # held by the script until crowd_release; its end ends the clients
  CROWD_FDS+=("$CROWD_FD")
  for _ in $(seq 1200); do
    grep -q '^ready' "$out.out" 2>/dev/null && return 0
    kill -0 "${CROWD_PIDS[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "compare.sh: $n idle clients on $name did not come up: $(cat "$out.out")" >&2
  return 1
}
CROWD_FDS=()
# crowd_release: the held clients end (closing every connection) and are waited for.
crowd_release() {
  local fd pid
  for fd in "${CROWD_FDS[@]}"; do exec {fd}>&-; done
  for pid in "${CROWD_PIDS[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  CROWD_FDS=()
  CROWD_PIDS=()
  sleep 1  # the brokers see the connections end
}
# crowd_runs RUN: a's and b's loads on mosquitto and the hub with each CROWD count of idle clients.
crowd_runs() {
  local r=$1 n
  for n in "${CROWD_LIST[@]}"; do
    if [ "$n" -gt 0 ]; then
      # shellcheck disable=SC2086
      crowd_hold mosquitto "$n" "$MOSQ_SOCK" bench "$MOSQ_PASS" idle- crowd/idle && crowd_hold hub "$n" $HUB_CROWD crowd: || {
        crowd_release
        continue
      }
    fi
    # shellcheck disable=SC2086
    for s in "crowd-a-$n" "crowd-b-$n"; do
      measure "$s" "$r" mosquitto "$MOSQ_PID" - $MOSQ_ARGS
      measure "$s" "$r" hub "$HUB_PID" - $HUB_ARGS
    done
    [ "$n" -gt 0 ] && crowd_release
  done
}

LOAD_AT_START=$(cut -d' ' -f1 /proc/loadavg)
for r in $(seq 1 "$RUNS"); do
  for s in "${SCEN_LIST[@]}"; do
    # shellcheck disable=SC2086
    case "$s" in
      crowd) crowd_runs "$r" ;;
      main)
        measure "$s" "$r" mosquitto "$MOSQ_PID" - $MOSQ_ARGS
        # The runner's CPU is the main figure; its hub's is carried alongside.
        measure "$s" "$r" runner "$RUNNER_PID" "$RUNNER_HUB_PID" $MAIN_ARGS ;;
      d)
        measure "$s" "$r" mosquitto "$MOSQ_PID" - $MOSQ_ARGS
        measure "$s" "$r" hub "$HUB_PID" - $HUB_FAN_ARGS
        measure "$s" "$r" floor "$FLOOR_PID" - $FLOOR_ARGS ;;
      *)
        measure "$s" "$r" mosquitto "$MOSQ_PID" - $MOSQ_ARGS
        measure "$s" "$r" hub "$HUB_PID" - $HUB_ARGS
        measure "$s" "$r" floor "$FLOOR_PID" - $FLOOR_ARGS ;;
    esac
  done
done

commit=$(git -C "$HERE" rev-parse --short HEAD 2>/dev/null || echo unknown)
echo "hya-connect at $commit against $(mosquitto -h 2>/dev/null | awk '/version/ { print "mosquitto", $3; exit }')," \
  "$(date -u '+%Y-%m-%d %H:%M') UTC, $(nproc) CPUs, load average $LOAD_AT_START at the start and" \
  "$(cut -d' ' -f1 /proc/loadavg) at the end, medians of $RUNS runs over a Unix socket:"
echo
awk -f "$HERE/table.awk" "$RESULTS"
memory="mosquitto $(rss_kb "$MOSQ_PID" VmRSS) kB (peak $(rss_kb "$MOSQ_PID" VmHWM) kB)"
[ -n "${HUB_PID:-}" ] && memory="hub $(rss_kb "$HUB_PID" VmRSS) kB (peak $(rss_kb "$HUB_PID" VmHWM) kB), $memory"
[ -n "${RUNNER_PID:-}" ] && memory="$memory, runner $(rss_kb "$RUNNER_PID" VmRSS) kB + its hub $(rss_kb "$RUNNER_HUB_PID" VmRSS) kB"
echo
echo "Resident memory after the run (VmRSS): $memory."
if grep -q ' rc=[^0]' "$RESULTS"; then
  echo
  echo "Faults found by the load generator:"
  grep ' rc=[^0]' "$RESULTS" | sed -n 's/^sc=\([^ ]*\) run=\([^ ]*\) target=\([^ ]*\) .*error=\(.*\)$/- \1 run \2 on \3: \4/p'
  exit 1
fi
