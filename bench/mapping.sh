#!/usr/bin/env bash
# Port mapping through the full path: three copies of norvane-service (a
# relay directory D, a tunnel server R registered there, a node N that
# selects R by name and maps an iperf3 server), then iperf3 through R's
# mapping port next to iperf3 direct, one and four streams.
# Usage: bench/mapping.sh [build dir]   (norvane-service must be built there)
# Each copy runs in a PID namespace of its own (two copies on one machine
# would stop each other), so this needs root and unshare.
set -euo pipefail
BUILD="${1:-build-rel}"
BIN="$BUILD/norvane-service"
SECS="${SECS:-5}"
[ -x "$BIN" ] || { echo "build norvane-service in $BUILD first"; exit 1; }
command -v iperf3 >/dev/null || apt-get install -y -qq iperf3
T=25301; DIR=25302; CTL=25303; MAP=25304; WD=25305; WR=25306; WN=25307
TOKEN=benchdirtok12
WORK=$(mktemp -d /tmp/nv-mapbench-XXXXXX)
PIDS=()
cleanup() {
  # unshare may outlive a plain TERM; a KILL ends it, and with it its service.
  for ((i=${#PIDS[@]}-1; i>=0; i--)); do kill -9 "${PIDS[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# conf/norvane.cfg of one copy: its console port and the extra records.
config() {
  local web=$1 extra=$2
  python3 - "$web" "$extra" "$DIR" "$TOKEN" <<'PY'
import json, sys
web, extra, d, tok = int(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3], sys.argv[4]
cfg = {"admin": {"webPort": web, "DCIpAddr": "127.0.0.1", "DCPort": d, "DCToken": tok},
       "log": {"ouput": "console", "level": "warn"},
       "proxy": {"switch": False}, "socks5": {"switch": False}, "dav": {"flag": False},
       "BRServer": {"port": int(d) + 1000, "status": False}, "p2pServer": {"serverStatus": False}}
cfg.update(extra)
print(json.dumps(cfg, indent=2))
PY
}
start() {
  local name=$1 web=$2 extra=$3
  mkdir -p "$WORK/$name/conf"
  cp "$BIN" "$WORK/$name/norvane-service"
  config "$web" "$extra" > "$WORK/$name/conf/norvane.cfg"
  # $! is unshare itself; its end takes the service with it (--kill-child).
  (cd "$WORK/$name" && exec unshare --pid --fork --kill-child --mount-proc ./norvane-service > out.txt 2>&1) & PIDS+=($!)
}
wait_port() { for i in $(seq 600); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 never came up"; exit 1; }

iperf3 -s -p $T -D --pidfile "$WORK/iperf.pid"; wait_port $T; PIDS+=("$(cat "$WORK/iperf.pid")")
start d $WD "{\"BRServer\": {\"port\": $DIR, \"status\": true, \"token\": \"$TOKEN\"}}"
wait_port $DIR
start r $WR "{\"nvs\": {\"name\": \"Rbench\", \"ip\": \"127.0.0.1\", \"port\": $CTL, \"token\": \"benchtok\", \"switch\": true, \"global\": \"on\"}}"
wait_port $CTL
start n $WN "{\"nvs\": {\"name\": \"Nbench\", \"ip\": \"127.0.0.1\", \"port\": $((CTL + 100)), \"switch\": false},
 \"target\": {\"name\": \"Rbench\"},
 \"map\": [{\"name\": \"perf\", \"protocol\": \"tcp\", \"targetIP\": \"127.0.0.1\", \"targetPort\": $T, \"mappingPort\": $MAP, \"startStatus\": true, \"result\": \"\"}]}"
wait_port $MAP

rate() { iperf3 -c 127.0.0.1 -p "$1" -t "$SECS" ${2:-} -J | python3 -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/8e6))'; }
DIRECT1=$(rate $T); DIRECT4=$(rate $T "-P 4")
MAP1=$(rate $MAP); MAP4=$(rate $MAP "-P 4")
r() { python3 -c "print('%.2f' % ($1/$2 if $2 else 0))"; }
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) (figures are wall-clock; a loaded machine lowers them)"
echo "single stream: direct $DIRECT1 MB/s | N -> R -> client through the selected relay $MAP1 MB/s ($(r $MAP1 $DIRECT1) of direct)"
echo "4 streams:     direct $DIRECT4 MB/s | through the relay $MAP4 MB/s ($(r $MAP4 $DIRECT4) of direct)"
