#!/usr/bin/env bash
# The older node engine's first pass, from add-node to the pass done, next to
# rsync -a to an rsync daemon: FILES files of FILE_KB KiB and one of BIG_MB MiB
# into an empty folder, in alternating rounds (a fresh store and a fresh
# target each round), both on the same pinned cores. Prints the engine's
# time from add-node to the status "wait" (what the user waits for), the
# pass alone (its "running" to "wait", as polled), rsync's time, and the
# median, min and max of each ratio. Runs in network and PID namespaces of
# its own (root). Run by hand against an optimised build:
#   bench/nodesync.sh [path/to/norvane-service]
# Environment: ROUNDS (default 5), FILES (default 2000), FILE_KB (default 10), BIG_MB (default 256),
# CPUS (the cores for both; default 6,7), BENCH_DIR (work folder).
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

mkdir -p "$WORK/peer/conf" "$WORK/node/conf" "$WORK/src"
cp "$BIN" "$WORK/peer/norvane-service"; cp "$BIN" "$WORK/node/norvane-service"
PEER_PORT=8866; NODE_PORT=8867; RSYNC_PORT=8873
service_config "$PEER_PORT" 31000 >"$WORK/peer/conf/norvane.cfg"
service_config "$NODE_PORT" 31100 >"$WORK/node/conf/norvane.cfg"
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
PIDS+=($!)
for _ in $(seq 1 100); do rsync "rsync://127.0.0.1:$RSYNC_PORT/" >/dev/null 2>&1 && break; sleep 0.1; done
start peer "$PEER_PORT"
curl -s -X POST "http://127.0.0.1:$PEER_PORT/update-syncToken" -d password=benchpass1 >/dev/null

TOTAL=(); PASS=(); RSYNC=()
for r in $(seq 0 "$ROUNDS"); do  # round 0 warms the page cache and is not counted
  rm -rf "$WORK/dst-ours" "$WORK/dst-rsync" "$WORK/node/conf/"*-local.db* "$WORK/node/conf/nvsyncnode.cfg"
  mkdir -p "$WORK/dst-ours"
  sync
  start node "$NODE_PORT"
  t0=$(now)
  curl -s -o /dev/null -X POST "http://127.0.0.1:$NODE_PORT/add-node" --data-urlencode "pathA=C:$WORK/src" \
    --data-urlencode "pathB=C:$WORK/dst-ours" --data-urlencode "addrB=http://127.0.0.1:$PEER_PORT" \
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
  [ "$s" = wait ] || { echo "the pass did not end (status: $s)" >&2; exit 1; }
  stop node
  diff -r "$WORK/src" "$WORK/dst-ours" >/dev/null || { echo "the target differs from the source" >&2; exit 1; }
  sync
  t3=$(now)
  "${PIN[@]}" rsync -a "$WORK/src/" "rsync://127.0.0.1:$RSYNC_PORT/dst/dst-rsync/"
  t4=$(now)
  diff -r "$WORK/src" "$WORK/dst-rsync" >/dev/null || { echo "rsync's target differs" >&2; exit 1; }
  [ "$r" = 0 ] && continue
  TOTAL+=("$(secs "$t0" "$t2")"); PASS+=("$(secs "${t1:-$t0}" "$t2")"); RSYNC+=("$(secs "$t3" "$t4")")
  echo "round $r: add-node to done ${TOTAL[-1]} s, the pass ${PASS[-1]} s, rsync ${RSYNC[-1]} s"
done

ratios() {  # name of the array of ours
  local -n ours=$1
  local out=() i
  for i in "${!ours[@]}"; do out+=("$(awk -v a="${ours[$i]}" -v b="${RSYNC[$i]}" 'BEGIN { printf "%.2f", a / b }')"); done
  spread "${out[@]}"
}
echo
echo "$FILES x $FILE_KB KiB + 1 x $BIG_MB MiB, $ROUNDS rounds on cores $CPUS; load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "seconds min/median/max: add-node to done $(spread "${TOTAL[@]}"), the pass $(spread "${PASS[@]}"), rsync $(spread "${RSYNC[@]}")"
echo "ratio to rsync min/median/max: add-node to done $(ratios TOTAL), the pass $(ratios PASS)"
