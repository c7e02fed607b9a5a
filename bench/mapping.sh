#!/usr/bin/env bash
# Port mapping through the full path: three copies of norvane-service (a
# relay directory D, a tunnel server R registered there, a node N that
# selects R by name and maps an iperf3 server and an nginx), then, side by
# side in one run: iperf3 through R's mapping port next to iperf3 direct, one
# and four streams; new connections per second with wrk and
# `Connection: close` through the mapping, through `ssh -L` (cipher below)
# and to nginx directly. Every figure is min/median/max of ROUNDS rounds;
# ratios are of medians, higher is better for the mapping.
# Usage: bench/mapping.sh [build dir]   (norvane-service must be built there)
#   BEFORE=<another norvane-service>  measures an earlier build's R and N too, in the same run
#   ROUNDS (3), SECS (5 per run), CONNS (wrk connections, 32), SSH_CIPHER
# Each copy runs in a PID namespace of its own (two copies on one machine
# would stop each other), so this needs root and unshare.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/lib.sh"
source "$HERE/tunnel_peers.sh"
BUILD="${1:-build-rel}"
BIN="$BUILD/norvane-service"
BEFORE="${BEFORE:-}"
SECS="${SECS:-5}"
ROUNDS="${ROUNDS:-3}"
CONNS="${CONNS:-32}"
[ -x "$BIN" ] || { echo "build norvane-service in $BUILD first"; exit 1; }
command -v iperf3 >/dev/null || apt-get install -y -qq iperf3
command -v wrk >/dev/null || apt-get install -y -qq wrk
command -v nginx >/dev/null || apt-get install -y -qq nginx-light || apt-get install -y -qq nginx
T=25301; DIR=25302; CTL=25303; MAP=25304; WD=25305; WR=25306; WN=25307
NG=25308; NGMAP=25309; SSHP=25310; SSHL=25311
BCTL=25323; BMAP=25324; BNGMAP=25329; BWR=25326; BWN=25327
TOKEN=benchdirtok12
WORK=$(mktemp -d /tmp/nv-mapbench-XXXXXX)
PIDS=()
cleanup() {
  # unshare may outlive a plain TERM; a KILL ends it, and with it its service.
  # nginx ends its workers on a TERM only, so TERM goes first.
  for ((i=${#PIDS[@]}-1; i>=0; i--)); do kill "${PIDS[$i]}" 2>/dev/null || true; done
  sleep 0.5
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
  local name=$1 web=$2 extra=$3 bin=${4:-$BIN}
  mkdir -p "$WORK/$name/conf"
  cp "$bin" "$WORK/$name/norvane-service"
  config "$web" "$extra" > "$WORK/$name/conf/norvane.cfg"
  # $! is unshare itself; its end takes the service with it (--kill-child).
  (cd "$WORK/$name" && exec unshare --pid --fork --kill-child --mount-proc ./norvane-service > out.txt 2>&1) & PIDS+=($!)
}
wait_port() { for i in $(seq 600); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 never came up"; exit 1; }

iperf3 -s -p $T -D --pidfile "$WORK/iperf.pid"; wait_port $T; PIDS+=("$(cat "$WORK/iperf.pid")")
nginx_small $NG
start d $WD "{\"BRServer\": {\"port\": $DIR, \"status\": true, \"token\": \"$TOKEN\"}}"
wait_port $DIR
# A relay R and a node N of one binary: R serves control port $1, N maps
# iperf3 to $2 and nginx to $3 through it.
pair() {
  local tag=$1 ctl=$2 map=$3 ngmap=$4 wr=$5 wn=$6 bin=$7
  start r$tag $wr "{\"nvs\": {\"name\": \"R$tag\", \"ip\": \"127.0.0.1\", \"port\": $ctl, \"token\": \"benchtok\", \"switch\": true, \"global\": \"on\"}}" "$bin"
  wait_port $ctl
  start n$tag $wn "{\"nvs\": {\"name\": \"N$tag\", \"ip\": \"127.0.0.1\", \"port\": $((ctl + 100)), \"switch\": false},
 \"target\": {\"name\": \"R$tag\"},
 \"map\": [{\"name\": \"perf\", \"protocol\": \"tcp\", \"targetIP\": \"127.0.0.1\", \"targetPort\": $T, \"mappingPort\": $map, \"startStatus\": true, \"result\": \"\"},
            {\"name\": \"web\", \"protocol\": \"tcp\", \"targetIP\": \"127.0.0.1\", \"targetPort\": $NG, \"mappingPort\": $ngmap, \"startStatus\": true, \"result\": \"\"}]}" "$bin"
  wait_port $map
  wait_port $ngmap
}
pair bench $CTL $MAP $NGMAP $WR $WN "$BIN"
[ -n "$BEFORE" ] && pair before $BCTL $BMAP $BNGMAP $BWR $BWN "$BEFORE"
ssh_forward $SSHP $SSHL $NG

rate() { iperf3_rate "$1" "${2:-}"; }
# Connections per second: every request on a connection of its own.
cps() { wrk -t2 -c"$CONNS" -d"${SECS}s" -H 'Connection: close' "http://127.0.0.1:$1/" | awk '/^Requests\/sec/ {printf "%.0f\n", $2}'; }
declare -A R
add() { [ -n "$2" ] && R[$1]+="$2"$'\n' || true; }  # a failed run adds nothing
for round in $(seq "$ROUNDS"); do
  add direct1 "$(rate $T)"; add map1 "$(rate $MAP)"
  add direct4 "$(rate $T "-P 4")"; add map4 "$(rate $MAP "-P 4")"
  add cpsnginx "$(cps $NG)"; add cpsmap "$(cps $NGMAP)"
  [ "$SSH_OK" = 1 ] && add cpsssh "$(cps $SSHL)"
  if [ -n "$BEFORE" ]; then add before1 "$(rate $BMAP)"; add before4 "$(rate $BMAP "-P 4")"; add cpsbefore "$(cps $BNGMAP)"; fi
  echo "round $round done" >&2
done
fig() { [ -n "${R[$1]:-}" ] && spread ${R[$1]} || echo "-"; }
med() { [ -n "${R[$1]:-}" ] && printf '%s' "${R[$1]}" | median || echo 0; }
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $ROUNDS rounds, min/median/max; ratios of medians, higher is better for the mapping"
echo "single stream: direct $(fig direct1) MB/s | N -> R -> client through the selected relay $(fig map1) MB/s ($(ratio "$(med map1)" "$(med direct1)") of direct)"
echo "4 streams:     direct $(fig direct4) MB/s | through the relay $(fig map4) MB/s ($(ratio "$(med map4)" "$(med direct4)") of direct)"
[ -n "$BEFORE" ] && echo "before:        single $(fig before1) MB/s, 4 streams $(fig before4) MB/s (after/before $(ratio "$(med map1)" "$(med before1)"), $(ratio "$(med map4)" "$(med before4)"))"
echo "new connections per second (wrk -c$CONNS, Connection: close):"
echo "  nginx directly    $(fig cpsnginx)"
echo "  through the relay $(fig cpsmap)   ($(ratio "$(med cpsmap)" "$(med cpsnginx)") of nginx)"
[ "$SSH_OK" = 1 ] && echo "  ssh -L $SSH_CIPHER $(fig cpsssh)   (mapping/ssh $(ratio "$(med cpsmap)" "$(med cpsssh)"), goal > 1)"
[ -n "$BEFORE" ] && echo "  before            $(fig cpsbefore)   (after/before $(ratio "$(med cpsmap)" "$(med cpsbefore)"))"
exit 0
