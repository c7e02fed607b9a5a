#!/usr/bin/env bash
# New SOCKS5 connections per second of the real binary next to microsocks and
# dante, run by hand:
#   bench/socks5.sh [path/to/norvane-service]   (default: build-rel/, built as
#                                                 Release when missing or out of date)
# Each connection: connect, greeting (no authentication), CONNECT to an echo
# target on loopback, one byte each way, close; CONNS clients side by side.
# The three servers run pinned to the same cores (CORES), the clients and the
# echo target on others (CLIENT_CORES); the rounds alternate (ours,
# microsocks, dante, ours, ...) and each round's ratios are printed, then the
# min/median/max of each, with the server's CPU time per connection (from the
# scheduler's counts of its threads) beside them.
# Runs in network and PID namespaces of its own (root).
# Environment: ROUNDS (default 5), SECS (each run, default 3), CONNS (clients
# side by side, default 8), CORES (default 2,3), CLIENT_CORES (default 4,5),
# LEVEL (the service's log level; default the service's own), PERF (a file:
# perf record -g of our service during its runs), BEFORE (another
# norvane-service, e.g. a build of main: it takes the rounds too, with the
# ratio of ours to it by round).
set -euo pipefail

if [ -z "${NV_BENCH_NS:-}" ]; then
  # The peers from Debian, before the namespace shuts the network out.
  (source "$(dirname "$0")/../scripts/common.sh" && install_apt microsocks dante-server) >&2
  exec env NV_BENCH_NS=1 unshare --pid --fork --mount-proc --net bash "$0" "$@"
fi
ip link set lo up
# Each run leaves a TIME_WAIT entry for a minute per connection on the side
# that closed first (the client's end, and each proxy's end towards the echo
# target): a few rounds hold more entries than the ephemeral range has ports.
# dante binds its outgoing socket to its external address (port 0) before it
# connects, and a bind takes only a port that no entry holds, so it ran out
# ("bindexternaladdr(): could not bind tcp port 0 ... run out of free ports")
# and failed every connect from the second round on; connect() without a
# bind, as ours and microsocks dial, may reuse such a port on loopback. A
# bound table in this namespace (the rest of a run's entries are dropped at
# once) leaves the range free for every server alike.
sysctl -qw net.ipv4.tcp_max_tw_buckets=8192

source "$(dirname "$0")/lib.sh"
BIN=$(bench_binary "${1:-}")
RATE="$(dirname "$BIN")/bench/bench_conn_rate"
if [ ! -x "$RATE" ] || [ "$RATE" -ot "$BENCH_ROOT/bench/conn_rate.cpp" ]; then
  cmake --build "$(dirname "$BIN")" -j "${BENCH_JOBS:-2}" --target bench_conn_rate >&2
fi
ROUNDS="${ROUNDS:-5}"
SECS="${SECS:-3}"
CONNS="${CONNS:-8}"
CORES="${CORES:-2,3}"
CLIENT_CORES="${CLIENT_CORES:-4,5}"
PERF="${PERF:-}"

WORK="$(mktemp -d /tmp/nv-bench-socks5-XXXXXX)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
  return 0
}
trap cleanup EXIT
wait_tcp() { for _ in $(seq 300); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

ECHO=25400; OURS=25402; MICRO=25403; DANTE=25404; WEB=25410
taskset -c "$CLIENT_CORES" "$RATE" echo $ECHO >/dev/null & PIDS+=($!)

mkdir -p "$WORK/svc/conf"
cp "$BIN" "$WORK/svc/norvane-service"
service_config $WEB 25420 "${LEVEL:-}" | python3 -c "
import json,sys
c=json.load(sys.stdin); c['socks5']={'port':$OURS,'switch':True,'username':'','password':''}
print(json.dumps(c))" >"$WORK/svc/conf/norvane.cfg"
(cd "$WORK/svc" && exec taskset -c "$CORES" unshare --pid --fork --kill-child --mount-proc ./norvane-service \
  >"$WORK/svc/out.txt" 2>&1) &
SVC=$!; PIDS+=($SVC)
BEFORE="${BEFORE:-}"; BPORT=25405
if [ -n "$BEFORE" ]; then
  mkdir -p "$WORK/before/conf"
  cp "$BEFORE" "$WORK/before/norvane-service"
  service_config 25411 25430 "${LEVEL:-}" | python3 -c "
import json,sys
c=json.load(sys.stdin); c['socks5']={'port':$BPORT,'switch':True,'username':'','password':''}
print(json.dumps(c))" >"$WORK/before/conf/norvane.cfg"
  (cd "$WORK/before" && exec taskset -c "$CORES" unshare --pid --fork --kill-child --mount-proc ./norvane-service \
    >"$WORK/before/out.txt" 2>&1) &
  BSVC=$!; PIDS+=($BSVC)
  wait_tcp $BPORT || { echo "the earlier build does not listen" >&2; exit 1; }
  BNV=$(svc_pid "$BSVC")
fi

taskset -c "$CORES" microsocks -i 127.0.0.1 -p $MICRO >/dev/null 2>&1 & MPID=$!; PIDS+=($MPID)

# Its log keeps the failures of its connects: a dante that cannot serve
# says why there (printed at the end).
dante_config "$DANTE" | sed "s|^logoutput: .*|logoutput: $WORK/danted.log|; s|^\(socks pass .*\) }|\1 log: error }|" \
  >"$WORK/danted.conf"
taskset -c "$CORES" /usr/sbin/danted -f "$WORK/danted.conf" -N 2 >/dev/null 2>&1 & DPID=$!; PIDS+=($DPID)

for port in $ECHO $OURS $MICRO $DANTE; do
  wait_tcp $port || { echo "nothing listens on $port" >&2; cat "$WORK/svc/out.txt" >&2; exit 1; }
done
NV=$(svc_pid "$SVC")

# CPU microseconds of a process and all its threads, and of its children
# (dante forks its workers).
cpu_us() {
  local p ns=0
  for p in "$1" $(pgrep -P "$1" 2>/dev/null || true); do
    ns=$((ns + $(cat /proc/"$p"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d", s }')))
  done
  echo $((ns / 1000))
}
# run NAME PORT PID: one run; appends connects/s to RATES[NAME] and the
# server's CPU microseconds per connection to CPUS[NAME], and leaves the
# rate in LAST (run in this shell, not in a $(...) whose arrays are lost).
declare -A RATES CPUS
run() {
  local name=$1 port=$2 pid=$3 c0 c1 r
  c0=$(cpu_us "$pid")
  r=$(taskset -c "$CLIENT_CORES" "$RATE" rate "$port" "$CONNS" "$SECS" $ECHO)
  c1=$(cpu_us "$pid")
  RATES[$name]+="$r "
  CPUS[$name]+="$(awk -v a="$c0" -v b="$c1" -v r="$r" -v s="$SECS" 'BEGIN { printf "%.1f", (b - a) / (r * s) }') "
  LAST=$r
}

# A short warm-up of each: first connections fill caches and pools.
for p in $OURS $MICRO $DANTE ${BEFORE:+$BPORT}; do taskset -c "$CLIENT_CORES" "$RATE" rate $p "$CONNS" 1 $ECHO >/dev/null; done
[ -n "$PERF" ] && { perf record -q -g -o "$PERF" -p "$NV" 2>/dev/null & PERF_PID=$!; sleep 0.5; }
RM=(); RD=(); RB=()
for r in $(seq "$ROUNDS"); do
  run ours $OURS "$NV"; a=$LAST; run microsocks $MICRO "$MPID"; b=$LAST; run dante $DANTE "$DPID"; c=$LAST
  if [ -n "$BEFORE" ]; then
    run before $BPORT "$BNV"
    RB+=("$(awk -v a="$a" -v b="$LAST" 'BEGIN { printf "%.2f", a / b }')")
    echo "round $r: before $LAST/s; ours/before ${RB[-1]}"
  fi
  RM+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')")
  RD+=("$(awk -v a="$a" -v b="$c" 'BEGIN { printf "%.2f", a / b }')")
  echo "round $r: ours $a/s, microsocks $b/s, dante $c/s; ours/microsocks ${RM[-1]}, ours/dante ${RD[-1]} (load $(cut -d' ' -f1 /proc/loadavg))"
done
[ -n "$PERF" ] && { kill -INT "$PERF_PID"; wait "$PERF_PID" 2>/dev/null || true; }
# What one connection costs each server, from perf stat over one more run of
# each (all its threads, and dante's workers): CPU time, context switches and
# system calls. Less at the mercy of the machine's load than the rates.
per_conn() {  # name port pid
  local pids r
  pids=$(echo "$3" $(pgrep -P "$3" 2>/dev/null || true) | tr ' ' ',')
  perf stat -e task-clock,context-switches,raw_syscalls:sys_enter -x, -o "$WORK/stat-$1.txt" -p "$pids" \
    -- sleep $((SECS + 1)) 2>/dev/null &
  local ps=$!
  sleep 0.3
  r=$(taskset -c "$CLIENT_CORES" "$RATE" rate "$2" "$CONNS" "$SECS" $ECHO)
  wait $ps || true
  python3 - "$WORK/stat-$1.txt" "${r:-0}" "$SECS" "$1" <<'PY'
import sys
v = {}
for line in open(sys.argv[1]):
    f = line.strip().split(",")
    if len(f) > 2 and f[0] and f[0][0].isdigit():
        v[f[2]] = float(f[0])
n = float(sys.argv[2]) * float(sys.argv[3])
if n:
    print("  per connection, %-10s %5.1f us CPU, %4.1f context switches, %4.0f system calls (%s/s in that run)" %
          (sys.argv[4], v.get("task-clock", 0) * 1000 / n, v.get("context-switches", 0) / n,
           v.get("raw_syscalls:sys_enter", 0) / n, sys.argv[2]))
PY
}
PERCONN=()
if command -v perf >/dev/null; then
  PERCONN+=("$(per_conn ours $OURS "$NV")" "$(per_conn microsocks $MICRO "$MPID")" "$(per_conn dante $DANTE "$DPID")")
  [ -n "$BEFORE" ] && PERCONN+=("$(per_conn before $BPORT "$BNV")")
fi
echo
echo "SOCKS5 connects per second, $CONNS clients, ${SECS} s a run, $ROUNDS rounds; servers on cores $CORES," \
  "clients on $CLIENT_CORES; load $(cut -d' ' -f1-3 /proc/loadavg)"
for n in ours microsocks dante ${BEFORE:+before}; do
  # shellcheck disable=SC2086
  printf '  %-10s connects/s min/median/max %-20s server CPU us per connection %s\n' "$n" \
    "$(spread ${RATES[$n]})" "$(spread ${CPUS[$n]})"
done
printf '%s\n' "${PERCONN[@]}"
echo "  ratio ours/microsocks by round min/median/max: $(spread "${RM[@]}")  (goal >= 1.0)"
echo "  ratio ours/dante by round min/median/max: $(spread "${RD[@]}")  (goal >= 1.0)"
[ -n "$BEFORE" ] && echo "  ratio ours/before by round min/median/max: $(spread "${RB[@]}")"
if grep -q "warning\|error" "$WORK/danted.log" 2>/dev/null; then
  echo "  dante's log, its failures by kind:"
  sed -E 's/^.*danted\[[0-9]+\]: //; s/[0-9]+(\.[0-9]+){3,4}/ADDR/g' "$WORK/danted.log" | grep "warning\|error" |
    sort | uniq -c | sort -rn | head -5
fi
exit 0
