#!/usr/bin/env bash
# package_check.sh: builds the Debian package (make deb), checks its file list and
# units, installs it with dpkg -i, runs the installed `hya-connect version` and the
# installed agent host with the reference application for one event to its hub,
# purges it and checks that nothing it did not own is left. Needs root (CI runs it
# after make test). Every wait is bounded.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "package_check.sh: needs root (dpkg -i)" >&2; exit 1; }
T=$(mktemp -d /tmp/hya-pkg.XXXXXX)
AGENT=
cleanup() {
  [ -n "$AGENT" ] && kill -KILL "$AGENT" 2> /dev/null || true
  dpkg-query -W halyard-agent > /dev/null 2>&1 && dpkg --purge halyard-agent > /dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

make deb JOBS="${JOBS:-4}" | tee "$T/deb.log"
DEB=$(ls build/deb/halyard-agent_*.deb)

echo "file list"
dpkg-deb -c "$DEB" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^$' | sort > "$T/files"
PRIV=/usr/lib/halyard-agent
LUA_CMOD=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/lua/5.2
for f in $PRIV/hya-connect $PRIV/hya $PRIV/hya_console $PRIV/notifier $PRIV/hy_monitor $PRIV/en-US/notifier.mui \
  $PRIV/lib/libhya_core.so $PRIV/lib/lherald.so $LUA_CMOD/lherald.so /usr/share/halyard-agent/hy_agent.lua \
  /usr/share/halyard-agent/agent_mqtt.lua /etc/halyard-agent/hya-connect.json /var/lib/halyard-agent /var/lib/hya \
  /lib/systemd/system/hy_agent.service /lib/systemd/system/hy_svc_notifier.service /lib/systemd/system/hy_monitor.service \
  /usr/share/doc/halyard-agent/copyright; do
  grep -qx "$f" "$T/files" || fail "$f is not in the package"
done
dpkg-deb -I "$DEB" conffiles | grep -qx /etc/halyard-agent/hya-connect.json || fail "the operations file is no conffile"
dpkg-deb -f "$DEB" Depends | grep -q 'liblua5.2-0' || fail "Depends lacks the shared libraries: $(dpkg-deb -f "$DEB" Depends)"

# Snapshot of what is there before, to compare after the purge.
snapshot() {
  find /etc /usr /lib /opt /var/lib /run -xdev 2> /dev/null | grep -v -e '^/var/lib/dpkg' -e '^/var/lib/apt' \
    -e '^/var/lib/systemd/deb-systemd-helper' -e '^/run/' -e '^/etc/ld.so.cache' | sort
}
snapshot > "$T/before"

echo "install"
dpkg -i "$DEB"
for unit in hy_agent hy_svc_notifier hy_monitor; do
  systemd-analyze verify "/lib/systemd/system/$unit.service" || fail "systemd-analyze verify $unit.service"
  grep -qx 'Type=notify' "/lib/systemd/system/$unit.service" || fail "$unit is not Type=notify"
  [ -L "/etc/systemd/system/multi-user.target.wants/$unit.service" ] || fail "$unit is not enabled"
done
grep -qx "ExecStart=\"$PRIV/notifier\" -service" /lib/systemd/system/hy_svc_notifier.service ||
  fail "the notifier's ExecStart: $(grep ExecStart /lib/systemd/system/hy_svc_notifier.service)"
[ -L /etc/systemd/system/hy_notifier.service ] || fail "the alias hy_notifier is not linked"
# The installed notifier writes the same unit as the package ships (a scripted systemctl first on PATH).
mkdir -p "$T/units" "$T/path"
printf '#!/bin/sh\n[ "$1" = show ] && echo LoadState=not-found\nexit 0\n' > "$T/path/systemctl"
chmod +x "$T/path/systemctl"
PATH=$T/path:$PATH HYA_SYSTEMD_UNIT_DIR=$T/units timeout 60 $PRIV/notifier -install > /dev/null 2>&1 || true
cmp "$T/units/hy_svc_notifier.service" /lib/systemd/system/hy_svc_notifier.service ||
  fail "notifier -install writes another unit than the package ships"

$PRIV/hya-connect version | grep -q "0.150.f7f4f4d" || fail "installed hya-connect version"
lua5.2 -e 'assert(require "lherald")' || fail "lua5.2 does not find lherald"

echo "the installed agent host with the reference application"
mkdir -p "$T/pipes" "$T/reg" "$T/etc" "$T/work"
chmod 0700 "$T/pipes"
HYA_PIPE_DIR=$T/pipes HYA_REGISTRY_DIR=$T/reg HYA_ETC_DIR=$T/etc HYA_COMMON_APPDATA=$T \
  setsid $PRIV/hya_console -a hy_agent -w "$T/work" -l '/usr/share/halyard-agent/?.lua' \
  -d agent.hub.config=/etc/halyard-agent/hya-connect.json > "$T/agent.log" 2>&1 &
AGENT=$!
ok=
for _ in $(seq 300); do grep -q 'connected to the hub as hya' "$T/agent.log" && { ok=1; break; }; sleep 0.1; done
[ -n "$ok" ] || { cat "$T/agent.log"; fail "the installed agent did not connect to its hub"; }
echo package-check >> "$T/work/events.in"
ok=
for _ in $(seq 200); do
  grep -q 'event ev/hya/line id [0-9]*: package-check' "$T/agent.log" && grep -q 'mqtt: id [0-9]* acknowledged (0 pending)' "$T/agent.log" && { ok=1; break; }
  sleep 0.1
done
[ -n "$ok" ] || { cat "$T/agent.log"; fail "the event was not acknowledged by the hub"; }
kill -INT "$AGENT"
for _ in $(seq 300); do kill -0 "$AGENT" 2> /dev/null || break; sleep 0.1; done
kill -0 "$AGENT" 2> /dev/null && fail "the installed agent did not end on SIGINT"
wait "$AGENT" || fail "the installed agent ended with status $?"
AGENT=
grep -q 'shutdown: the runner has ended' "$T/agent.log" || fail "the runner did not end at shutdown"

echo "purge"
dpkg --purge halyard-agent
snapshot > "$T/after"
diff "$T/before" "$T/after" || fail "the purge left these behind (or removed them)"
echo "PASS: package $(basename "$DEB")"
