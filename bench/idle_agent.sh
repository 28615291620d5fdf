#!/usr/bin/env bash
# idle_agent.sh [SECONDS=20]: starts each program of the agent idle, counts each
# process's wake-ups per second (the run count of /proc/PID/task/*/schedstat,
# summed over its threads) and its CPU per minute over SECONDS, prints them per
# process and per thread with the source of the thread's wake-ups named, and
# cleans up. The programs, idle:
#   - hya-connect main (the runner, logging into diag/) with its hub child, the
#     bridge offline (no agent has set its rules);
#   - hya_console running a Lua application whose main waits for app.exit;
#   - notifier -dbgsvc (the service, no agent, no notification file) and one
#     headless tray connected to it;
#   - hy_monitor started as systemd starts a service (INVOCATION_ID, a notify
#     socket of our own), a stand-in systemctl answering "active".
# BIN chooses another build's program folder (to measure a build before a change).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SECS=${1:-20}
BIN=$(cd "${BIN:-$ROOT/build/bin}" && pwd)
LIB=$(cd "$BIN/../lib" && pwd)
for p in hya-connect hya_console notifier hy_monitor; do
  [ -x "$BIN/$p" ] || { echo "idle_agent: no $BIN/$p (make build)"; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/idleagent.XXXXXX")
pids=()
cleanup() {
  exec 7>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/diag" "$tmp/pipes" "$tmp/registry" "$tmp/appdata" "$tmp/tools" "$tmp/views" "$tmp/run" "$tmp/agent/lib" "$tmp/work"
chmod 700 "$tmp/pipes" "$tmp/run"
cat > "$tmp/tools/systemctl" <<'SH'
#!/bin/sh
case "$*" in
  *is-system-running*) echo running ;;
  *show*) printf 'LoadState=loaded\nActiveState=active\nStatusText=\nExecMainStatus=0\n' ;;
esac
exit 0
SH
chmod +x "$tmp/tools/systemctl"
export HYA_PIPE_DIR="$tmp/pipes" HYA_REGISTRY_DIR="$tmp/registry" HYA_COMMON_APPDATA="$tmp/appdata" \
  HYA_ETC_DIR="$tmp/etc" HYA_SYSLOG_SOCKET="$tmp/no-syslog" PATH="$tmp/tools:$PATH"
unset DISPLAY WAYLAND_DISPLAY INVOCATION_ID NOTIFY_SOCKET

# The hub under its runner; its standard input stays open (fd 7) until the end.
cat > "$tmp/ops.json" <<'JSON'
{
  "Secfile": "",
  "Hub": {"Addr": "idle-agent"}
}
JSON
mkfifo "$tmp/runner.in"
(cd "$tmp" && exec "$BIN/hya-connect" main "$tmp/ops.json" < "$tmp/runner.in" > "$tmp/runner.out" 2> "$tmp/runner.err") &
runner=$!
pids+=("$runner")
exec 7> "$tmp/runner.in"

# The agent host, as installed: the program, its core library beside it, the application module.
cp "$BIN/hya_console" "$tmp/agent/"
cp "$LIB/libhya_core.so" "$tmp/agent/lib/"
cat > "$tmp/agent/hy_idle.lua" <<'LUA'
local M = {}
function M.init() return 0 end
function M.main()
  while not dom:ShouldExit(3600000) do end
  return 0
end
function M.shutdown() return 0 end
return M
LUA
"$tmp/agent/hya_console" -a hy_idle -w "$tmp/work" > "$tmp/host.out" 2> "$tmp/host.err" &
host=$!
pids+=("$host")

# The notifier service and one headless tray (the tray of a session of its own).
HYA_DESKTOP_SHELLS=no-such-shell-here "$BIN/notifier" -dbgsvc > "$tmp/service.out" 2> "$tmp/service.err" &
service=$!
pids+=("$service")
for _ in $(seq 1 100); do [ -S "$tmp/pipes/HalyardNotifierui" ] && break; sleep 0.05; done
XDG_RUNTIME_DIR="$tmp/run" XDG_SESSION_ID=idle HYA_NOTIFIER_HEADLESS=1 HYA_NOTIFIER_VIEWLOG="$tmp/views" \
  "$BIN/notifier" > "$tmp/tray.out" 2> "$tmp/tray.err" &
tray=$!
pids+=("$tray")

# The watchdog as systemd starts it; its notify datagrams go to a socket nobody reads.
python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); s.bind(sys.argv[1])' "$tmp/notify"
INVOCATION_ID=idle-agent NOTIFY_SOCKET="$tmp/notify" "$BIN/hy_monitor" > "$tmp/monitor.out" 2> "$tmp/monitor.err" &
monitor=$!
pids+=("$monitor")

# The hub is the runner's child; everything settles before the count starts.
hub=""
for _ in $(seq 1 100); do
  hub=$(pgrep -P "$runner" -x hya-connect || true)
  [ -n "$hub" ] && grep -q '"auth/mqtt"' "$tmp/runner.out" 2>/dev/null && break
  sleep 0.1
done
[ -n "$hub" ] || { echo "idle_agent: the runner started no hub"; tail -5 "$tmp/runner.err"; exit 1; }
sleep 3
for p in "$runner" "$hub" "$host" "$service" "$tray" "$monitor"; do
  kill -0 "$p" 2>/dev/null || { echo "idle_agent: a program ended early"; tail -3 "$tmp"/*.err; exit 1; }
done

# Each process with what wakes it when idle (the timers its design asks for).
python3 - "$SECS" \
  "runner=$runner=heap return: a look at the free heap, backing off to one per 64 s" \
  "hub=$hub=heap return, as the runner; the bridge's dialer and keep-alives once it is online" \
  "hya_console=$host=the frame's 1 s timer (the address-change check); the application's own wait" \
  "notifier service=$service=UI accept loop: 5 s waits and 100 ms pauses; agent thread: 8 s waits, each with the appliance file poll" \
  "notifier tray=$tray=UI client thread: 2 s reads and 1 s pauses" \
  "hy_monitor=$monitor=the 10 s pass over the watched services" <<'PY'
import os, sys, time

secs = float(sys.argv[1])
procs = [a.split("=", 2) for a in sys.argv[2:]]

def sample(pid):
    """{tid: (thread name, ns on a CPU, times run)} of the process's threads."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ns, _, runs = (int(x) for x in f.read().split())
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        out[tid] = (name, ns, runs)
    return out

before = {pid: sample(pid) for _, pid, _ in procs}
time.sleep(secs)
after = {pid: sample(pid) for _, pid, _ in procs}

print(f"idle agent, {secs:g} s: wake-ups per second and CPU per minute")
print(f"{'process / thread':34} {'wake-ups/s':>10} {'CPU ms/min':>10}")
for label, pid, source in procs:
    rows = []
    for tid, (name, ns, runs) in after[pid].items():
        n0, ns0, runs0 = before[pid].get(tid, (name, ns, runs))
        rows.append((name, tid, (runs - runs0) / secs, (ns - ns0) / 1e6 * 60 / secs))
    total_w = sum(r[2] for r in rows)
    total_c = sum(r[3] for r in rows)
    print(f"{label + ' (' + pid + ')':34} {total_w:10.2f} {total_c:10.2f}  {source}")
    for name, tid, w, c in sorted(rows, key=lambda r: -r[2]):
        if w > 0:
            print(f"  {name + ' ' + tid:32} {w:10.2f} {c:10.2f}")
PY
