#!/usr/bin/env bash
# The older node engine's first pass, from add-node to the pass done, next to
# rsync -a to an rsync daemon: FILES files of FILE_KB KiB and one of BIG_MB MiB
# into an empty folder, in alternating rounds (a fresh store and a fresh
# target each round), both on the same pinned cores. Prints the engine's
# time from add-node to the status "wait" (what the user waits for), the
# pass alone (its "running" to "wait", as polled), rsync's time, and the
# median, min and max of each ratio. Runs in network and PID namespaces of
# its own (root). Run by hand against an optimised build:
#   bench/nodesync.sh [path/to/norvane-service [path/to/another/norvane-service]]
# With a second binary, each round runs the pass with both (each build's
# node against a peer of the same build) before rsync, so that two builds
# are compared under the same load; the figures and ratios are printed for each. Beside the times,
# the CPU each side spent (from add-node to done for the engine, its node
# and the peer that serves it; the client and the daemon's children for
# rsync), which the load of other work beside changes far less than the times.
# Environment: ROUNDS (default 5), FILES (default 2000), FILE_KB (default 10), BIG_MB (default 256),
# CPUS (the cores for both; default 6,7), BENCH_DIR (work folder), STRACE (a
# folder: the last round's passes run under strace -c -f, node and peer each,
# their tables into STRACE/<node>.strace and STRACE/<node>-peer.strace; the
# times of that round are then not worth quoting), PERF (a folder: the last
# round's passes under perf record -g, node and peer each, into
# PERF/<node>.data and PERF/<node>-peer.data).
set -euo pipefail

if [ -z "${NV_BENCH_NS:-}" ]; then
  exec env NV_BENCH_NS=1 unshare --pid --fork --mount-proc --net bash "$0" "$@"
fi
ip link set lo up

source "$(dirname "$0")/lib.sh"
(source "$BENCH_ROOT/scripts/common.sh" && install_apt rsync) >&2
BIN=$(bench_binary "${1:-}")
ROUNDS="${ROUNDS:-5}"
FILES="${FILES:-2000}"
FILE_KB="${FILE_KB:-10}"
BIG_MB="${BIG_MB:-256}"
CPUS="${CPUS:-6,7}"
WORK="${BENCH_DIR:-$(mktemp -d /tmp/nv-bench-nodesync-XXXXXX)}"
PIN=(taskset -c "$CPUS")
TOKEN=$(printf %s benchpass1 | md5sum | cut -c1-32)
now() { date +%s.%N; }
# The CPU time a service has used, in microseconds: the run time of each of
# its threads as the scheduler counts it.
cpu_us() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ ns += $1 } END { printf "%d", ns / 1000 }'; }
# The user and system time of a process's reaped children, in microseconds.
children_us() { awk '{ sub(/^.*\) /, ""); printf "%d", ($14 + $15) * 1000000 / 100 }' /proc/"$1"/stat; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -z "${BENCH_DIR:-}" ] && rm -rf "$WORK"
  return 0
}
trap cleanup EXIT

declare -A SVC
start() {  # name, web port
  (cd "$WORK/$1" && exec "${PIN[@]}" unshare --pid --fork --kill-child --mount-proc ./norvane-service >>out.txt 2>&1) &
  SVC[$1]=$!
  PIDS+=($!)
  for _ in $(seq 1 600); do curl -s -o /dev/null "http://127.0.0.1:$2/login" && return; sleep 0.1; done
  echo "$1 did not start" >&2
  exit 1
}
stop() {  # unshare --fork ignores TERM; its KILL takes the service with it (--kill-child)
  kill -9 "${SVC[$1]}" 2>/dev/null || true
  wait "${SVC[$1]}" 2>/dev/null || true
}
# The pair's Status: the first "Status" of the reply (before the pair's record).
status() { curl -s "http://127.0.0.1:$NODE_PORT/get-node?path=C:$WORK/src" | grep -o '"Status":"[^"]*"' | head -1 | cut -d'"' -f4; }

NODES=(node)
BINS=("$BIN")
if [ -n "${2:-}" ]; then
  [ -x "$2" ] || { echo "no binary at $2" >&2; exit 1; }
  NODES+=(node2)
  BINS+=("$2")
fi
NODE_PORT=8867; RSYNC_PORT=8873
declare -A PEER_PORT=([node]=8866 [node2]=8868) PEER_SVC
mkdir -p "$WORK/src"
for n in "${!NODES[@]}"; do
  node=${NODES[$n]}
  mkdir -p "$WORK/$node/conf" "$WORK/$node-peer/conf"
  cp "${BINS[$n]}" "$WORK/$node/norvane-service"
  cp "${BINS[$n]}" "$WORK/$node-peer/norvane-service"
  service_config "$NODE_PORT" 31100 >"$WORK/$node/conf/norvane.cfg"
  service_config "${PEER_PORT[$node]}" $((31000 + 200 * n)) >"$WORK/$node-peer/conf/norvane.cfg"
done
for i in $(seq 1 "$FILES"); do head -c $((FILE_KB << 10)) /dev/urandom >"$WORK/src/f$i.bin"; done
head -c $((BIG_MB << 20)) /dev/urandom >"$WORK/src/big.bin"

cat >"$WORK/rsyncd.conf" <<CFG
port = $RSYNC_PORT
use chroot = no
pid file = $WORK/rsyncd.pid
[dst]
path = $WORK
read only = no
uid = root
gid = root
CFG
"${PIN[@]}" rsync --daemon --no-detach --config="$WORK/rsyncd.conf" &
RSYNCD=$!
PIDS+=($!)
for _ in $(seq 1 100); do rsync "rsync://127.0.0.1:$RSYNC_PORT/" >/dev/null 2>&1 && break; sleep 0.1; done
for node in "${NODES[@]}"; do
  start "$node-peer" "${PEER_PORT[$node]}"
  PEER_SVC[$node]=$(svc_pid "${SVC[$node-peer]}")
  curl -s -X POST "http://127.0.0.1:${PEER_PORT[$node]}/update-syncToken" -d password=benchpass1 >/dev/null
done

# One pass into an empty folder by the node in $1; its times go to the
# arrays TOTAL_$2 and PASS_$2.
pass_of() {
  local node=$1 k=$2 t0 t1 t2 s end
  rm -rf "$WORK/dst-ours" "$WORK/$node/conf/"*-local.db* "$WORK/$node/conf/nvsyncnode.cfg"
  mkdir -p "$WORK/dst-ours"
  sync
  start "$node" "$NODE_PORT"
  local svc c0 p0
  svc=$(svc_pid "${SVC[$node]}")
  local traces=()
  if [ -n "${STRACE:-}" ] && [ "$r" = "$ROUNDS" ]; then
    mkdir -p "$STRACE"
    strace -c -f -p "$svc" -o "$STRACE/$node.strace" 2>/dev/null & traces+=($!)
    strace -c -f -p "${PEER_SVC[$node]}" -o "$STRACE/$node-peer.strace" 2>/dev/null & traces+=($!)
    sleep 0.5
  fi
  if [ -n "${PERF:-}" ] && [ "$r" = "$ROUNDS" ]; then
    mkdir -p "$PERF"
    perf record -q -g -p "$svc" -o "$PERF/$node.data" 2>/dev/null & traces+=($!)
    perf record -q -g -p "${PEER_SVC[$node]}" -o "$PERF/$node-peer.data" 2>/dev/null & traces+=($!)
    sleep 0.5
  fi
  c0=$(cpu_us "$svc"); p0=$(cpu_us "${PEER_SVC[$node]}")
  t0=$(now)
  curl -s -o /dev/null -X POST "http://127.0.0.1:$NODE_PORT/add-node" --data-urlencode "pathA=C:$WORK/src" \
    --data-urlencode "pathB=C:$WORK/dst-ours" --data-urlencode "addrB=http://127.0.0.1:${PEER_PORT[$node]}" \
    -d "usernameB=$TOKEN" -d switch=on -d period=600
  t1=""
  end=$(awk -v t="$t0" 'BEGIN { printf "%d", t + 900 }')
  while [ "$(date +%s)" -lt "$end" ]; do
    s=$(status)
    [ "$s" = running ] && [ -z "$t1" ] && t1=$(now)
    [ "$s" = wait ] && break
    sleep 0.005
  done
  t2=$(now)
  LAST_CPU="$(( ($(cpu_us "$svc") - c0) / 1000 )) $(( ($(cpu_us "${PEER_SVC[$node]}") - p0) / 1000 ))"
  local tr
  for tr in "${traces[@]}"; do kill -INT "$tr"; wait "$tr" 2>/dev/null || true; done
  [ "$s" = wait ] || { echo "the pass did not end (status: $s)" >&2; exit 1; }
  stop "$node"
  diff -r "$WORK/src" "$WORK/dst-ours" >/dev/null || { echo "the target differs from the source" >&2; exit 1; }
  LAST_TOTAL=$(secs "$t0" "$t2"); LAST_PASS=$(secs "${t1:-$t0}" "$t2")
  [ "$COUNT" = 1 ] || return 0
  local -n total=TOTAL_$k pass=PASS_$k cpu=CPU_$k
  total+=("$LAST_TOTAL"); pass+=("$LAST_PASS"); cpu+=("$(echo "$LAST_CPU" | awk '{ print $1 + $2 }')")
}

TOTAL_0=(); PASS_0=(); TOTAL_1=(); PASS_1=(); CPU_0=(); CPU_1=(); RSYNC=(); RSYNC_CPU=()
for r in $(seq 0 "$ROUNDS"); do  # round 0 warms the page cache and is not counted
  COUNT=$([ "$r" = 0 ] && echo 0 || echo 1)
  got=()
  for n in "${!NODES[@]}"; do
    pass_of "${NODES[$n]}" "$n"
    got+=("$LAST_TOTAL $LAST_PASS $LAST_CPU")
  done
  rm -rf "$WORK/dst-rsync"
  sync
  d0=$(children_us "$RSYNCD")
  t3=$(now)
  client=$( { "${PIN[@]}" rsync -a "$WORK/src/" "rsync://127.0.0.1:$RSYNC_PORT/dst/dst-rsync/"; times; } | tail -1)
  t4=$(now)
  # the daemon reaps the connection's processes before the client ends
  rcpu=$(echo "$client" | awk -v d=$(( $(children_us "$RSYNCD") - d0 )) '{
    split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%d", (u[1] * 60 + u[2] + s[1] * 60 + s[2]) * 1000 + d / 1000 }')
  diff -r "$WORK/src" "$WORK/dst-rsync" >/dev/null || { echo "rsync's target differs" >&2; exit 1; }
  [ "$r" = 0 ] && continue
  RSYNC+=("$(secs "$t3" "$t4")"); RSYNC_CPU+=("$rcpu")
  line="round $r: rsync ${RSYNC[-1]} s (cpu $rcpu ms)"
  for n in "${!NODES[@]}"; do
    line+=$(echo "${got[$n]}" | awk -v r="${RSYNC[-1]}" -v name="${NODES[$n]}" \
      '{ printf "; %s add-node to done %s s (%.2f), the pass %s s (%.2f), cpu node %d + peer %d ms", name, $1, $1 / r, $2, $2 / r, $3, $4 }')
  done
  echo "$line"
done

ratios() {  # name of the array of ours
  local -n ours=$1
  local out=() i
  for i in "${!ours[@]}"; do out+=("$(awk -v a="${ours[$i]}" -v b="${RSYNC[$i]}" 'BEGIN { printf "%.2f", a / b }')"); done
  spread "${out[@]}"
}
cpu_ratios() {  # name of the array of ours
  local -n ours=$1
  local out=() i
  for i in "${!ours[@]}"; do out+=("$(awk -v a="${ours[$i]}" -v b="${RSYNC_CPU[$i]}" 'BEGIN { printf "%.2f", a / b }')"); done
  spread "${out[@]}"
}
echo
echo "$FILES x $FILE_KB KiB + 1 x $BIG_MB MiB, $ROUNDS rounds on cores $CPUS; load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "rsync seconds min/median/max: $(spread "${RSYNC[@]}"); cpu ms (client and daemon): $(spread "${RSYNC_CPU[@]}")"
for n in "${!NODES[@]}"; do
  echo "${NODES[$n]} (${BINS[$n]}):"
  echo "  seconds min/median/max: add-node to done $(eval spread "\${TOTAL_$n[@]}"), the pass $(eval spread "\${PASS_$n[@]}")"
  echo "  ratio to rsync min/median/max: add-node to done $(ratios "TOTAL_$n"), the pass $(ratios "PASS_$n")"
  echo "  cpu ms add-node to done (node + peer) min/median/max: $(eval spread "\${CPU_$n[@]}"), to rsync's cpu: $(cpu_ratios "CPU_$n")"
done
