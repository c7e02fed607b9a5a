#!/usr/bin/env bash
# P2P tunnels in the NAT lab of tests/p2p/natlab.sh, two nodes behind
# port-restricted cone routers and a rendezvous server on the public side:
#  - hole-punch time: from the second node's registration reaching the
#    rendezvous server to "P2P建立成功" on both nodes (goal: at most 2 s),
#    over ROUNDS fresh pairs of nodes;
#  - iperf3 from host a to host b through a P2P listen mapping, next to
#    iperf3 on the same path without the tunnel (a port forward on router b),
#    each way (goal: the mapping at least 0.5 of direct).
# The lab's clocks are one: every log line is stamped with CLOCK_MONOTONIC
# as it arrives. Everything runs in namespaces of this run's own.
# Usage: bench/p2p.sh [build dir with norvane-service]   (default build-release)
# CORES=4-7 pins every process of the run (the nodes, the rendezvous server,
# both iperf3 ends) to those cores with taskset, the same for direct and P2P.
# Against the sanitized test build the allocator's quarantine and fill cost
# most of the mapping's figure (ASAN_OPTIONS=quarantine_size_mb=0:max_malloc_fill_size=0
# shows how much): the ratio means something only for an optimised build.
set -euo pipefail
HERE="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-build-release}"
case "$BUILD" in /*) ;; *) BUILD="$HERE/$BUILD" ;; esac
EXE="$BUILD/norvane-service"
ROUNDS="${ROUNDS:-5}"
SECS="${SECS:-5}"
RUNS="${RUNS:-3}"   # iperf3 rounds, each: direct, P2P, direct -R, P2P -R
PIN=()
[ -n "${CORES:-}" ] && PIN=(taskset -c "$CORES")
[ -x "$EXE" ] || { echo "build norvane-service in $BUILD first"; exit 1; }
for t in ip nft conntrack iperf3 curl python3; do
  command -v $t >/dev/null || { echo "needs $t (scripts/common.sh installs the test packages)"; exit 1; }
done
# A mount, network and PID namespace for the whole run: the lab's names stay
# in a private /run/netns, and every process it starts ends with it.
if [ "${NATLAB_OWN_MOUNTS:-}" != 1 ]; then
  exec unshare --mount --net --pid --fork --kill-child --mount-proc env NATLAB_OWN_MOUNTS=1 bash "$0" "$@"
fi
LAB="$HERE/tests/p2p/natlab.sh"
P=nb$$
D=$(mktemp -d /tmp/nv-p2pbench-XXXXXX)
PIDS=()
cleanup() {
  for ((i=${#PIDS[@]}-1; i>=0; i--)); do kill -9 "${PIDS[$i]}" 2>/dev/null || true; done
  bash "$LAB" down $P
  rm -rf "$D"
}
trap cleanup EXIT
bash "$LAB" up $P
bash "$LAB" nat $P a prc
bash "$LAB" nat $P b prc
bash "$LAB" forward $P b 5202
in_ns() { local n="$1"; shift; ip netns exec "$P$n" "$@"; }

# Each line of standard input with the monotonic time in front.
STAMP='import sys, time
for line in sys.stdin:
    sys.stdout.write("%.6f %s" % (time.monotonic(), line)); sys.stdout.flush()'

config() {  # config DIR RENDEZVOUS(true|false) MAPPINGS-JSON
  mkdir -p "$1/conf"
  cp "$EXE" "$1/norvane-service"
  local slot=true; [ "$2" = true ] && slot=false
  cat > "$1/conf/norvane.cfg" <<EOF
{"admin": {"webPort": 8866, "loAuthLogin": true}, "nvs": {"port": 9001},
 "log": {"ouput": "console", "level": "info"},
 "proxy": {"port": 9002, "switch": false}, "socks5": {"port": 9003, "switch": false},
 "dav": {"port": 9004, "flag": false}, "BRServer": {"port": 9005, "status": false},
 "p2pServer": {"serverListenPort": 6999, "serverStatus": $2},
 "p2pClient": [
  {"serverAddr": "203.0.113.1:6999", "token": "benchToken1234", "defaultToken": "defaultTok12345",
   "status": $slot, "result": "", "P2PMappingPort": $3},
  {"serverAddr": "203.0.113.1:6999", "token": "t", "status": false},
  {"serverAddr": "203.0.113.1:6999", "token": "t", "status": false},
  {"serverAddr": "203.0.113.1:6999", "token": "t", "status": false},
  {"serverAddr": "203.0.113.1:6999", "token": "t", "status": false}]}
EOF
}
start() {  # start NS DIR LOG: the node in its own PID namespace; its pid in $NODE
  (cd "$2" && exec "${PIN[@]}" ip netns exec "$P$1" unshare --pid --fork --kill-child --mount-proc ./norvane-service) \
    > >(python3 -u -c "$STAMP" >> "$3") 2>&1 &
  NODE=$!
  PIDS+=($NODE)
}
# wait_line FILE TEXT COUNT: until FILE holds COUNT lines with TEXT (120 s at most).
wait_line() {
  for _ in $(seq 1200); do
    [ "$(grep -c -- "$2" "$1" 2>/dev/null || true)" -ge "$3" ] && return 0
    sleep 0.1
  done
  echo "no \"$2\" (x$3) in $1" >&2; tail -20 "$1" >&2; return 1
}
nth_time() { grep -- "$2" "$1" | sed -n "${3}p" | cut -d' ' -f1; }  # FILE TEXT N

MAP_A='[{"name":"iperfB","listenPort":7002,"connectIP":"127.0.0.1","connectPort":5201,"role":1,"status":true,"result":""}]'
MAP_B='[]'  # the listen mapping on a alone is the whole forward
config "$D/s" true '[]'
start s "$D/s" "$D/s.log"
wait_line "$D/s.log" "succcess" 1

PUNCH=()
for r in $(seq "$ROUNDS"); do
  config "$D/a$r" false "$MAP_A"
  config "$D/b$r" false "$MAP_B"
  start ha "$D/a$r" "$D/a$r.log"; A=$NODE
  wait_line "$D/s.log" "new device" "$r"
  start hb "$D/b$r" "$D/b$r.log"; B=$NODE
  wait_line "$D/a$r.log" "tunnel establish success" 1
  wait_line "$D/b$r.log" "tunnel establish success" 1
  t2=$(nth_time "$D/s.log" "new registration" $((2 * r)))
  ta=$(nth_time "$D/a$r.log" "tunnel establish success" 1)
  tb=$(nth_time "$D/b$r.log" "tunnel establish success" 1)
  PUNCH+=("$(python3 -c "print('%.3f' % (max($ta, $tb) - $t2))")")
  if [ "$r" -lt "$ROUNDS" ]; then
    kill -9 $A $B
    wait_line "$D/s.log" "pool deleted" "$r"
  fi
done

# iperf3 through the last pair's mapping and through the port forward.
in_ns hb "${PIN[@]}" iperf3 -s -B 127.0.0.1 -p 5201 -D --pidfile "$D/i1.pid"
in_ns hb "${PIN[@]}" iperf3 -s -p 5202 -D --pidfile "$D/i2.pid"
for _ in $(seq 100); do [ -s "$D/i1.pid" ] && [ -s "$D/i2.pid" ] && break; sleep 0.1; done
PIDS+=("$(cat "$D/i1.pid")" "$(cat "$D/i2.pid")")
# The mapping's listener is up; a probe through it would reach iperf3, which
# then opens its listener anew, and a run's call in that gap hangs.
for _ in $(seq 600); do in_ns ha ss -Hltn 'sport = :7002' | grep -q . && break; sleep 0.1; done
rate() {  # rate HOST PORT [-R]: MB/s received; a run that does not end in time counts 0 and is told
  local out
  if ! out=$(in_ns ha "${PIN[@]}" timeout $((SECS + 30)) iperf3 -c "$1" -p "$2" -t "$SECS" ${3:-} -J); then
    echo "iperf3 -c $1 -p $2 ${3:-} did not finish within $((SECS + 30)) s" >&2
    echo 0
    return
  fi
  python3 -c '
import json, sys
r = json.load(sys.stdin)
if "error" in r:
    sys.stderr.write("iperf3 %s: %s\n" % (sys.argv[1], r["error"]))
    print(0)
else:
    print("%.0f" % (r["end"]["sum_received"]["bits_per_second"] / 8e6))' "-c $1 -p $2 ${3:-}" <<< "$out"
}
DIRECT_UP=(); P2P_UP=(); DIRECT_DOWN=(); P2P_DOWN=()
for _ in $(seq "$RUNS"); do
  DIRECT_UP+=("$(rate 203.0.113.253 5202)"); P2P_UP+=("$(rate 127.0.0.1 7002)")
  DIRECT_DOWN+=("$(rate 203.0.113.253 5202 -R)"); P2P_DOWN+=("$(rate 127.0.0.1 7002 -R)")
done

python3 - "${PUNCH[*]}" "${DIRECT_UP[*]}" "${P2P_UP[*]}" "${DIRECT_DOWN[*]}" "${P2P_DOWN[*]}" <<'PY'
import statistics, sys
punch, du, pu, dd, pd = ([float(x) for x in a.split()] for a in sys.argv[1:])
def mmm(v, unit): return "min %s  median %s  max %s %s" % (min(v), statistics.median(v), max(v), unit)
print("hole punch, second registration to P2P建立成功 (s): %s   goal <= 2 s" % mmm(punch, "s"))
print("iperf3 a->b direct (port forward):  %s" % mmm(du, "MB/s"))
print("iperf3 a->b P2P mapping:            %s" % mmm(pu, "MB/s"))
print("iperf3 b->a direct (-R):            %s" % mmm(dd, "MB/s"))
print("iperf3 b->a P2P mapping (-R):       %s" % mmm(pd, "MB/s"))
print("P2P / direct (medians): a->b %.2f  b->a %.2f   goal >= 0.5" % (
    statistics.median(pu) / statistics.median(du), statistics.median(pd) / statistics.median(dd)))
PY
