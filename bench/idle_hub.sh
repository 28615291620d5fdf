#!/usr/bin/env bash
# idle_hub.sh [N=1000]: starts build/bin/hya-connect hub on a private pipe folder
# with a bench configuration, connects N idle MQTT clients to it with
# build/bench/idle_clients and prints the hub's anonymous memory and descriptors
# per client. HYA_CONNECT and IDLE_CLIENTS choose other binaries; HUB_WRAP
# runs the hub under a tool (HUB_WRAP="heaptrack -o /tmp/hub" for example).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
N=${1:-1000}
BIN=${HYA_CONNECT:-$ROOT/build/bin/hya-connect}
CLIENTS=${IDLE_CLIENTS:-$ROOT/build/bench/idle_clients}
for b in "$BIN" "$CLIENTS"; do [ -x "$b" ] || { echo "idle_hub: no $b (make build)"; exit 1; }; done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/idlehub.XXXXXX")
hub=""
cleanup() {
  exec 7>&- 2>/dev/null || true
  if [ -n "$hub" ]; then kill "$hub" 2>/dev/null || true; for _ in $(seq 1 50); do kill -0 "$hub" 2>/dev/null || break; sleep 0.1; done; kill -9 "$hub" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

cat > "$tmp/ops.json" <<'JSON'
{
  "Secfile": "",
  "Hub": {
    "Addr": "idle-hub",
    "Policies": {
      "idle": {"Receive": ["bench/#"]}
    }
  }
}
JSON
mkdir -p "$tmp/pipes"
mkfifo "$tmp/in"
# The hub serves more clients than the default soft limit of descriptors allows.
ulimit -n "$(ulimit -Hn)"
HYA_PIPE_DIR="$tmp/pipes" ${HUB_WRAP:-} "$BIN" hub "$tmp/ops.json" < "$tmp/in" > "$tmp/out" 2> "$tmp/err" &
hub=$!
exec 7> "$tmp/in"

creds() {
  python3 - "$tmp/out" "$1" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    try: r = json.loads(line)
    except ValueError: continue
    if r.get("Topic") == "auth/mqtt" and r.get("User") == sys.argv[2]:
        print(r["Addr"], r["Pass"]); break
PY
}
for _ in $(seq 1 300); do
  [ -n "$(creds idle)" ] && break
  kill -0 "$hub" 2>/dev/null || { echo "idle_hub: hub ended"; tail -5 "$tmp/err"; exit 1; }
  sleep 0.1
done
read -r addr pass < <(creds idle)
[ -n "${addr:-}" ] || { echo "idle_hub: no auth records"; exit 1; }
# Under a wrapper the hub is the wrapper's child.
target=$hub
child=$(pgrep -P "$hub" -f "hya-connect hub" | head -1 || true)
[ -n "$child" ] && target=$child
"$CLIENTS" "$target" "$addr" idle "$pass" "$N"
