#!/usr/bin/env bash
# First sync of a sync task to another copy's peer file API: 1,000 files of
# 10 KiB and one file of 1 GiB, next to a local cp -a (the disk floor) and a
# curl -F loop posting the same files to the same route; the peak resident
# memory of both copies during the 1 GiB; and a rescan of 100,000 unchanged
# files (its time, and the peer's request count before and after). Run by
# hand against an optimised build:
#   bench/sync.sh [path/to/norvane-service]   (default build/norvane-service)
# Environment: BENCH_DIR (work folder; default a new folder under /tmp),
# SIZE_MB (default 1024), SMALL (default 1000), MANY (default 100000).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${1:-$ROOT/build/norvane-service}"
SIZE_MB="${SIZE_MB:-1024}"
SMALL="${SMALL:-1000}"
MANY="${MANY:-100000}"
WORK="${BENCH_DIR:-$(mktemp -d /tmp/nv-bench-sync-XXXXXX)}"
[ -x "$BIN" ] || { echo "no binary at $BIN (build it first)"; exit 1; }
source "$ROOT/bench/lib.sh"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# The kernel keeps each process's peak resident set (VmHWM); writing 5 to
# clear_refs starts it afresh, so no sampling can miss a short peak.
hwm_kib() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status"; }
hwm_reset() { echo 5 >"/proc/$1/clear_refs"; }
declare -A UNSHARE
svc_pid() {  # the service itself: the child of its unshare
  local u=${UNSHARE[$1]:-}
  [ -n "$u" ] || return 0
  { cat "/proc/$u/task/$u/children" 2>/dev/null || true; } | awk '{ print $1 }'
}
TOKEN_PW=benchpass1
TOKEN=$(printf %s "$TOKEN_PW" | md5sum | cut -c1-32)

PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for n in peer node; do
    p=$(svc_pid $n); [ -n "$p" ] && kill -9 "$p" 2>/dev/null || true
  done
  [ -z "${BENCH_DIR:-}" ] && rm -rf "$WORK"
  return 0
}
trap cleanup EXIT

start() {  # name, web port
  (cd "$WORK/$1" && exec unshare --pid --fork --kill-child --mount-proc ./norvane-service >>out.txt 2>&1) &
  PIDS+=($!)
  UNSHARE[$1]=$!
  for _ in $(seq 1 600); do curl -s -o /dev/null "http://127.0.0.1:$2/login" && return; sleep 0.1; done
  echo "$1 did not start"; exit 1
}
stop() {
  p=$(svc_pid "$1"); [ -n "$p" ] && kill -9 "$p" || true
  for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$NODE_PORT/login" || return 0; sleep 0.1; done
}
task_file() {  # local folder, remote folder, peer port
  cat >"$WORK/node/conf/nvsync.cfg" <<CFG
{"Switch": true, "SyncNode": {"bench": {"Name": "bench", "LocalPath": "C:$1", "RemoteAddr": "http://127.0.0.1:$3",
 "RemotePath": "C:$2", "RemoteUsername": "peer", "RemotePassword": "$TOKEN", "Switch": true, "Channel": 2}}}
CFG
}
status() { curl -s "http://127.0.0.1:$NODE_PORT/file-sync" | grep -o '总数:[0-9]*, 已上传数:[0-9]*' | head -1; }
wait_done() {  # count
  for _ in $(seq 1 360000); do [ "$(status)" = "总数:$1, 已上传数:$1" ] && return; sleep 0.05; done
}

mkdir -p "$WORK/peer/conf" "$WORK/node/conf"
cp "$BIN" "$WORK/peer/norvane-service"; cp "$BIN" "$WORK/node/norvane-service"
PEER_PORT=$(free_port); NODE_PORT=$(free_port)
service_config "$PEER_PORT" 31000 debug >"$WORK/peer/conf/norvane.cfg"
service_config "$NODE_PORT" 31100 debug >"$WORK/node/conf/norvane.cfg"
start peer "$PEER_PORT"
curl -s -X POST "http://127.0.0.1:$PEER_PORT/update-syncToken" -d password=$TOKEN_PW >/dev/null

# ---- 1,000 x 10 KiB ----
mkdir -p "$WORK/small"
for i in $(seq 1 "$SMALL"); do head -c 10240 /dev/urandom >"$WORK/small/f$i.bin"; done
rm -rf "$WORK/cp-small"; sync
t0=$(now); cp -a "$WORK/small" "$WORK/cp-small"; sync; t1=$(now); CP_SMALL=$(secs "$t0" "$t1")
mkdir -p "$WORK/curl-small"
t0=$(now)
for f in "$WORK"/small/*; do
  curl -s -o /dev/null -F path="C:$WORK/curl-small/$(basename "$f")" -F token=$TOKEN -F upload=@"$f" \
    "http://127.0.0.1:$PEER_PORT/upload-http-file"
done
t1=$(now); CURL_SMALL=$(secs "$t0" "$t1")
mkdir -p "$WORK/dst-small"
task_file "$WORK/small" "$WORK/dst-small" "$PEER_PORT"
start node "$NODE_PORT"; t0=$(now); wait_done "$SMALL"; t1=$(now); SYNC_SMALL=$(secs "$t0" "$t1")
stop node
cmp <(cd "$WORK/small" && cat $(ls | sort)) <(cd "$WORK/dst-small" && cat $(ls | sort)) && echo "small files arrived byte for byte"

# ---- 1 x 1 GiB ----
mkdir -p "$WORK/big" "$WORK/dst-big" "$WORK/curl-big"
head -c $((SIZE_MB << 20)) /dev/urandom >"$WORK/big/one.bin"
rm -rf "$WORK/cp-big"; sync
t0=$(now); cp -a "$WORK/big" "$WORK/cp-big"; sync; t1=$(now); CP_BIG=$(secs "$t0" "$t1")
t0=$(now)
curl -s -o /dev/null -F path="C:$WORK/curl-big/one.bin" -F token=$TOKEN -F upload=@"$WORK/big/one.bin" \
  "http://127.0.0.1:$PEER_PORT/upload-http-file"
t1=$(now); CURL_BIG=$(secs "$t0" "$t1")
task_file "$WORK/big" "$WORK/dst-big" "$PEER_PORT"
PEER_SVC=$(svc_pid peer)
[ -n "$PEER_SVC" ] || { echo "the receiver's process was not found"; exit 1; }
hwm_reset "$PEER_SVC"
start node "$NODE_PORT"; t0=$(now)
NODE_SVC=$(svc_pid node)
[ -n "$NODE_SVC" ] || { echo "the sender's process was not found"; exit 1; }
while [ "$(status)" != "总数:1, 已上传数:1" ]; do sleep 0.05; done
PEAK_PEER=$(hwm_kib "$PEER_SVC"); PEAK_NODE=$(hwm_kib "$NODE_SVC")
t1=$(now); SYNC_BIG=$(secs "$t0" "$t1")
stop node
cmp "$WORK/big/one.bin" "$WORK/dst-big/one.bin" && echo "the big file arrived byte for byte"

# ---- a rescan of many unchanged files ----
mkdir -p "$WORK/many" "$WORK/dst-many"
python3 -c "
import os,sys
root=sys.argv[1]; n=int(sys.argv[2])
for i in range(n):
    d=os.path.join(root, 'd%03d' % (i % 1000))
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, 'f%d' % i), 'w').write('x')" "$WORK/many" "$MANY"
cp -a "$WORK/many/." "$WORK/dst-many/"  # the peer holds them already: confirmed by a stat each
task_file "$WORK/many" "$WORK/dst-many" "$PEER_PORT"
start node "$NODE_PORT"; wait_done "$MANY"
before=$(grep -c '\[WEB\]' "$WORK/peer/out.txt")
scans=$(grep -c "scan of bench done" "$WORK/node/out.txt" || true)
curl -s -X POST "http://127.0.0.1:$NODE_PORT/stop-global-file-sync" >/dev/null
curl -s -X POST "http://127.0.0.1:$NODE_PORT/start-global-file-sync" >/dev/null
for _ in $(seq 1 36000); do
  [ "$(grep -c "scan of bench done" "$WORK/node/out.txt")" -gt "$scans" ] && break; sleep 0.1
done
RESCAN_MS=$(grep -o "scan of bench done in [0-9]* ms" "$WORK/node/out.txt" | tail -1 | grep -o "[0-9]* ms")
after=$(grep -c '\[WEB\]' "$WORK/peer/out.txt")
stop node

echo
printf '%-34s %10s %10s %10s %14s %14s\n' "first sync" "sync s" "cp -a s" "curl -F s" "sync/cp" "sync/curl"
printf '%-34s %10s %10s %10s %14s %14s\n' "$SMALL x 10 KiB" "$SYNC_SMALL" "$CP_SMALL" "$CURL_SMALL" \
  "$(ratio "$SYNC_SMALL" "$CP_SMALL")" "$(ratio "$SYNC_SMALL" "$CURL_SMALL")"
printf '%-34s %10s %10s %10s %14s %14s\n' "1 x $SIZE_MB MiB" "$SYNC_BIG" "$CP_BIG" "$CURL_BIG" \
  "$(ratio "$SYNC_BIG" "$CP_BIG")" "$(ratio "$SYNC_BIG" "$CURL_BIG")"
echo "peak RSS during the $SIZE_MB MiB sync: sender $((PEAK_NODE / 1024)) MiB, receiver $((PEAK_PEER / 1024)) MiB"
echo "rescan of $MANY unchanged files: $RESCAN_MS, peer requests during it: $((after - before))"
echo "(sync times run from the moment the sender's console answers; its engine starts then and scans at once."
echo " Peer requests during the rescan are the worker's health checks, one stat of the target folder a second.)"
