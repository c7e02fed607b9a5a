#!/usr/bin/env bash
# Share links, run by hand:
#   bench/share.sh [path/to/norvane-service]   (default: build-rel/norvane-service,
#                                                built as Release when missing or out of date)
# 1. A visitor's download of a 1 GiB shared file (share-fileManagement with
#    action=download) next to nginx serving the same file on loopback; the
#    ratio norvane/nginx from the medians (goal >= 0.9); rounds alternate
#    between the two, each side given as min/median/max.
# 2. A shared folder's page of 5,000 entries next to nginx's HTML autoindex
#    of the same folder: time to the first byte and to the whole page, rounds
#    alternating, and the ratios norvane/nginx round by round (goal <= 1.0),
#    with the CPU time and the bytes of a page of each. (The page's own part,
#    without listing and network: build-rel/bench/bench_share_page.)
# 3. Counted downloads: CONNS (64) concurrent visitors fetch a small shared
#    file through download-shareFile, which counts each access and stores the
#    link list, then as many open it through online-shareFile, which looks the
#    link up alike and counts nothing (wrk, COUNT_SECONDS a run, rounds
#    alternating); the requests per second of each and the ratio
#    counted/uncounted of the medians (goal: about 1, no lookup waits on the
#    store's fsync).
# Environment: BENCH_DIR (work folder; default a new folder under /tmp),
# PARTS (which of "download page count" run; default all), RUNS (default 5),
# SIZE_MB (default 1024), ENTRIES (default 5000), CONNS (default 64),
# COUNT_SECONDS (default 10), SMALL (bytes of the small file, default 4096),
# STATUSES=1 (the counted runs tally their answers by status, on stderr),
# CORES (default 2,3: the service and nginx both run there, curl and wrk on
# CLIENT_CORES, default 4,5), STRACE=1 (counts the service's system calls
# during one download, on stderr), PERF=1 (where the service's CPU time goes
# during one download, and during 20 folder pages: the top of perf's
# report, on stderr).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
source "$ROOT/bench/lib.sh"
BIN="$(bench_binary "${1:-}")"
RUNS="${RUNS:-5}"
CORES="${CORES:-2,3}"; CLIENT_CORES="${CLIENT_CORES:-4,5}"
SIZE_MB="${SIZE_MB:-1024}"
ENTRIES="${ENTRIES:-5000}"
PARTS="${PARTS:-download page count}"
CONNS="${CONNS:-64}"; COUNT_SECONDS="${COUNT_SECONDS:-10}"; SMALL="${SMALL:-4096}"
want() { [[ " $PARTS " == *" $1 "* ]]; }
WORK="${BENCH_DIR:-$(mktemp -d /tmp/nv-bench-share-XXXXXX)}"
mkdir -p "$WORK"
chmod 755 "$WORK"   # nginx's workers read the files as an unprivileged user
# nginx (and wrk) come from Debian when missing.
(source "$ROOT/scripts/common.sh" && install_apt "${BENCH_APT_PACKAGES[@]}") || echo "(could not install nginx)"
for tool in nginx curl python3 $(want count && echo wrk); do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
done

enc() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }

SVC_PID=""; NGINX_PID=""
cleanup() {
  # unshare outlives a plain TERM; its KILL takes the service with it.
  [ -n "$SVC_PID" ] && kill -9 "$SVC_PID" 2>/dev/null && wait "$SVC_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  [ -z "${BENCH_DIR:-}" ] && rm -rf "$WORK"
}
trap cleanup EXIT

# The service; the owner is the loopback login (root "/"), the visitor has no session.
mkdir -p "$WORK/svc/conf" "$WORK/data/many"
cp "$BIN" "$WORK/svc/norvane-service"
PORT=$(free_port)
cat >"$WORK/svc/conf/norvane.cfg" <<CFG
{"admin": {"webPort": $PORT, "loAuthLogin": true, "FileSwitch": true},
 "nvs": {"port": $(free_port)}, "log": {"ouput": "file", "level": "error"},
 "proxy": {"port": $(free_port), "switch": false}, "socks5": {"port": $(free_port), "switch": false},
 "dav": {"port": $(free_port), "flag": false}, "BRServer": {"port": $(free_port), "status": false},
 "p2pServer": {"serverListenPort": $(free_port), "serverStatus": false}, "user": []}
CFG
# In a PID namespace of its own where the machine allows it: the service
# refuses to start beside another norvane-service on the machine.
NS=()
unshare --pid --fork --kill-child --mount-proc true 2>/dev/null && NS=(unshare --pid --fork --kill-child --mount-proc)
(cd "$WORK/svc" && exec taskset -c "$CORES" "${NS[@]}" ./norvane-service >"$WORK/svc/out.txt" 2>&1) &
SVC_PID=$!
for _ in $(seq 300); do curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break; sleep 0.1; done

NPORT=$(free_port)
mkdir -p "$WORK/nginx/logs"
cat >"$WORK/nginx/nginx.conf" <<CFG
daemon off; worker_processes 1; pid $WORK/nginx/nginx.pid; error_log $WORK/nginx/logs/error.log;
events { worker_connections 64; }
http { access_log off; sendfile on; tcp_nopush on;
  client_body_temp_path $WORK/nginx/body; proxy_temp_path $WORK/nginx/proxy; fastcgi_temp_path $WORK/nginx/fcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi; scgi_temp_path $WORK/nginx/scgi;
  server { listen 127.0.0.1:$NPORT; root $WORK/data; location /many/ { autoindex on; } } }
CFG
taskset -c "$CORES" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$NPORT/" && break; sleep 0.1; done

# The owner shares the folder; the visitor needs no password.
share() {
  curl -s --data-urlencode "path=$1" "http://127.0.0.1:$PORT/add-shareLink" >/dev/null
  curl -s "http://127.0.0.1:$PORT/get-shareLink/api" |
    python3 -c 'import json, sys; print(next(l["NO"] for l in json.load(sys.stdin)["data"] if l["Path"] == sys.argv[1]))' "$1"
}

if want download; then
  echo "== visitor download of a ${SIZE_MB} MiB shared file (median of $RUNS, MiB/s)"
  head -c $((SIZE_MB << 20)) /dev/urandom >"$WORK/data/big.bin"
  ID=$(share "C:$WORK/data")
  NV_URL="http://127.0.0.1:$PORT/share-fileManagement/big.bin?shareID=$ID&action=download&path=$(enc "C:$WORK/data/big.bin")"
  NG_URL="http://127.0.0.1:$NPORT/big.bin"
  # The owner's own download of the same file: what a share link adds shows beside it.
  PL_URL="http://127.0.0.1:$PORT/download-file/?path=$(enc "C:$WORK/data/big.bin")"
  for u in "$NV_URL" "$NG_URL" "$PL_URL"; do   # warms the page cache, and both must serve the file
    code=$(curl -s -o /dev/null -w '%{http_code}' "$u")
    [ "$code" = 200 ] || { echo "download of $u answered $code"; exit 1; }
  done
  if [ "${STRACE:-0}" = 1 ]; then
    strace -c -f -p "$(svc_pid "$SVC_PID")" -o "$WORK/strace.txt" & ST=$!; sleep 0.5
    curl -s -o /dev/null "$NV_URL"; kill -INT $ST; wait $ST 2>/dev/null || true; head -20 "$WORK/strace.txt" >&2
  fi
  if [ "${PERF:-0}" = 1 ]; then
    perf record -q -g -o "$WORK/perf.data" -p "$(svc_pid "$SVC_PID")" 2>/dev/null & PF=$!; sleep 0.5
    curl -s -o /dev/null "$NV_URL"; kill -INT $PF; wait $PF 2>/dev/null || true
    perf report -i "$WORK/perf.data" --no-children --sort symbol --stdio -g none 2>/dev/null |
      grep -E '^ +[0-9]' | sed 's/ *$//' | cut -c1-90 | head -25 >&2 || true
  fi
  LOAD0="$(cut -d' ' -f1-3 /proc/loadavg)"
  # CPU time (user and system, all threads) each server spends per download:
  # steadier than the rates on a busy machine.
  SVC_CPU_PID=$(svc_pid "$SVC_PID"); NG_CPU_PID=$(svc_pid "$NGINX_PID")
  ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
  nv_c=0; ng_c=0; pl_c=0
  nv_t=(); ng_t=(); pl_t=(); nv_f=(); pl_f=(); ratios=(); pratios=()
  for _ in $(seq "$RUNS"); do
    k0=$(ticks "$SVC_CPU_PID")
    read -r c f <<<"$(taskset -c "$CLIENT_CORES" curl -s -o /dev/null -w '%{time_total} %{time_starttransfer}' "$PL_URL")"
    pl_f+=("$f")
    k1=$(ticks "$SVC_CPU_PID")
    read -r a f <<<"$(taskset -c "$CLIENT_CORES" curl -s -o /dev/null -w '%{time_total} %{time_starttransfer}' "$NV_URL")"
    nv_f+=("$f")
    k2=$(ticks "$SVC_CPU_PID"); g0=$(ticks "$NG_CPU_PID")
    b=$(taskset -c "$CLIENT_CORES" curl -s -o /dev/null -w '%{time_total}' "$NG_URL")
    g1=$(ticks "$NG_CPU_PID")
    pl_c=$((pl_c + k1 - k0)); nv_c=$((nv_c + k2 - k1)); ng_c=$((ng_c + g1 - g0))
    nv_t+=("$a"); ng_t+=("$b"); pl_t+=("$c")
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", b / a }')")
    pratios+=("$(awk -v a="$c" -v b="$b" 'BEGIN { printf "%.3f", b / a }')")
  done
  NV_S=$(printf '%s\n' "${nv_t[@]}" | median); NG_S=$(printf '%s\n' "${ng_t[@]}" | median)
  awk -v mb="$SIZE_MB" -v a="$NV_S" -v b="$NG_S" 'BEGIN {
    printf "norvane %8.0f MiB/s   nginx %8.0f MiB/s (medians)\n", mb/a, mb/b }'
  echo "min/median/max MiB/s: norvane $(spread $(mib_rates "$SIZE_MB" "${nv_t[@]}"))   nginx $(spread $(mib_rates "$SIZE_MB" "${ng_t[@]}"))"
  echo "ratio norvane/nginx round by round, min/median/max: $(spread "${ratios[@]}") (goal >= 0.95)"
  echo "the owner's download-file of the same file: $(spread $(mib_rates "$SIZE_MB" "${pl_t[@]}")) MiB/s, ratio to nginx $(spread "${pratios[@]}")"
  ms() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 * 1000 } END { printf "%.1f/%.1f/%.1f", a[1], a[int((NR + 1) / 2)], a[NR] }'; }
  echo "first byte, ms min/median/max: share link $(ms "${nv_f[@]}")   download-file $(ms "${pl_f[@]}")"
  awk -v a="$nv_c" -v p="$pl_c" -v g="$ng_c" -v n="$RUNS" -v hz="$(getconf CLK_TCK)" 'BEGIN {
    printf "CPU ms per download (all threads): share link %.0f   download-file %.0f   nginx %.0f\n",
      a * 1000 / hz / n, p * 1000 / hz / n, g * 1000 / hz / n }'
  echo "pinned to cores $CORES (curl on $CLIENT_CORES); load average $LOAD0 -> $(cut -d' ' -f1-3 /proc/loadavg)"
  rm -f "$WORK/data/big.bin"
fi

if want page; then
  echo "== a shared folder page of $ENTRIES entries next to nginx's HTML autoindex of the folder ($RUNS rounds, ms; lower is better)"
  (cd "$WORK/data/many" && seq -f 'file%05g.txt' "$ENTRIES" | xargs touch)
  MID=$(share "C:$WORK/data/many")
  PAGE_URL="http://127.0.0.1:$PORT/share-fileManagement/many?shareID=$MID"
  INDEX_URL="http://127.0.0.1:$NPORT/many/"
  rows=$(curl -s "$PAGE_URL" | grep -c 'name="fileName"' || true)
  [ "$rows" -eq "$ENTRIES" ] || { echo "the shared folder page shows $rows rows"; exit 1; }
  rows=$(curl -s "$INDEX_URL" | grep -c '<a href="file' || true)
  [ "$rows" -eq "$ENTRIES" ] || { echo "nginx's autoindex shows $rows rows"; exit 1; }
  if [ "${PERF:-0}" = 1 ]; then
    perf record -q -g -o "$WORK/perf-page.data" -p "$(svc_pid "$SVC_PID")" 2>/dev/null & PF=$!; sleep 0.5
    for _ in $(seq 20); do curl -s -o /dev/null "$PAGE_URL"; done
    kill -INT $PF; wait $PF 2>/dev/null || true
    perf report -i "$WORK/perf-page.data" --no-children --sort symbol --stdio -g none 2>/dev/null |
      grep -E '^ +[0-9]' | sed 's/ *$//' | cut -c1-110 | head -30 >&2 || true
    # CPU time per page as perf counts it (finer than the clock ticks below).
    for side in "share-fileManagement $(svc_pid "$SVC_PID") $PAGE_URL" "nginx $(svc_pid "$NGINX_PID") $INDEX_URL"; do
      read -r who pid url <<<"$side"
      perf stat -x, -e task-clock -o "$WORK/stat.txt" -p "$pid" 2>/dev/null & PS=$!; sleep 0.5
      for _ in $(seq 20); do curl -s -o /dev/null "$url"; done
      kill -INT $PS; wait $PS 2>/dev/null || true
      awk -F, -v who="$who" '$3 ~ /task-clock/ { printf "%s: %.2f CPU ms per page (perf stat, 20 pages)\n", who, $1 / 20 }' \
        "$WORK/stat.txt" >&2
    done
  fi
  LOAD0="$(cut -d' ' -f1-3 /proc/loadavg)"
  SVC_CPU_PID=$(svc_pid "$SVC_PID"); NG_CPU_PID=$(svc_pid "$NGINX_PID")
  ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
  nv_c=0; ng_c=0
  nv_f=(); nv_t=(); ng_f=(); ng_t=(); rf=(); rt=()
  for _ in $(seq "$RUNS"); do
    k0=$(ticks "$SVC_CPU_PID")
    read -r a_f a_t <<<"$(taskset -c "$CLIENT_CORES" curl -s -o /dev/null -w '%{time_starttransfer} %{time_total}' "$PAGE_URL")"
    k1=$(ticks "$SVC_CPU_PID"); g0=$(ticks "$NG_CPU_PID")
    read -r b_f b_t <<<"$(taskset -c "$CLIENT_CORES" curl -s -o /dev/null -w '%{time_starttransfer} %{time_total}' "$INDEX_URL")"
    g1=$(ticks "$NG_CPU_PID")
    nv_c=$((nv_c + k1 - k0)); ng_c=$((ng_c + g1 - g0))
    nv_f+=("$a_f"); nv_t+=("$a_t"); ng_f+=("$b_f"); ng_t+=("$b_t")
    rf+=("$(awk -v a="$a_f" -v b="$b_f" 'BEGIN { printf "%.3f", a / b }')")
    rt+=("$(awk -v a="$a_t" -v b="$b_t" 'BEGIN { printf "%.3f", a / b }')")
  done
  ms() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 * 1000 } END { printf "%.1f/%.1f/%.1f", a[1], a[int((NR + 1) / 2)], a[NR] }'; }
  echo "first byte, ms min/median/max: share-fileManagement $(ms "${nv_f[@]}")   nginx autoindex $(ms "${ng_f[@]}")"
  echo "whole page, ms min/median/max: share-fileManagement $(ms "${nv_t[@]}")   nginx autoindex $(ms "${ng_t[@]}")"
  echo "time norvane/nginx round by round, min/median/max: first byte $(spread "${rf[@]}")   whole page $(spread "${rt[@]}") (goal <= 1.0)"
  awk -v a="$nv_c" -v g="$ng_c" -v n="$RUNS" -v hz="$(getconf CLK_TCK)" 'BEGIN {
    printf "CPU ms per page (all threads, in ticks of %.0f ms): share-fileManagement %.1f   nginx %.1f\n",
      1000 / hz, a * 1000 / hz / n, g * 1000 / hz / n }'
  echo "bytes per page: share-fileManagement $(curl -s "$PAGE_URL" | wc -c)   nginx autoindex $(curl -s "$INDEX_URL" | wc -c)"
  echo "pinned to cores $CORES (curl on $CLIENT_CORES); load average $LOAD0 -> $(cut -d' ' -f1-3 /proc/loadavg)"
fi

if want count; then
  echo "== $CONNS concurrent visitors fetching a $SMALL-byte shared file, counted or not (${COUNT_SECONDS}s a run, $RUNS rounds, req/s)"
  head -c "$SMALL" /dev/urandom >"$WORK/data/small.bin"
  SID=$(share "C:$WORK/data/small.bin")
  COUNTED="http://127.0.0.1:$PORT/download-shareFile?id=$SID"
  UNCOUNTED="http://127.0.0.1:$PORT/online-shareFile?id=$SID"
  for u in "$COUNTED" "$UNCOUNTED"; do
    got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$u")
    [ "$got" = "200 $SMALL" ] || { echo "GET $u answered $got"; exit 1; }
  done
  # With STATUSES=1 every run tallies its answers by status (a script in
  # wrk for every answer: slower, so its figures are not the row's).
  WRK_SCRIPT=()
  if [ "${STATUSES:-0}" = 1 ]; then
    cat >"$WORK/statuses.lua" <<'LUA'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) statuses = {} end
function response(status, headers, body) statuses[status] = (statuses[status] or 0) + 1 end
function done(summary, latency, requests)
  local all = {}
  for _, t in ipairs(threads) do
    for k, v in pairs(t:get("statuses")) do all[k] = (all[k] or 0) + v end
  end
  for k, v in pairs(all) do io.write(string.format("answers with status %d: %d\n", k, v)) end
end
LUA
    WRK_SCRIPT=(-s "$WORK/statuses.lua")
  fi
  # Requests per second of one run (answers slower than 10 s count as
  # time-outs, said on stderr); a run with failed answers gives no figure.
  # The console answers 429 and closes the connection when one address has
  # more requests in progress than its cap (NV_HTTP_MAX_CLIENT_REQUESTS,
  # 64 by default): wrk opens a new one at once, so CONNS above the cap, or a
  # run that starts while the last one's requests are still being answered,
  # shows as a burst of them.
  rate() {
    local out
    out=$(taskset -c "$CLIENT_CORES" wrk -t2 -c"$CONNS" -d"${COUNT_SECONDS}s" --timeout 10s --latency \
      "${WRK_SCRIPT[@]}" "$1")
    grep '^answers with status' <<<"$out" | sed "s|^|  ${1%%\?*}: |" >&2 || true
    if grep -q 'Non-2xx' <<<"$out"; then
      printf 'wrk: answers other than 200 for %s:\n%s\n' "$1" "$out" >&2
      grep -E 'Recovery|connections open|Too Many' "$WORK/svc/out.txt" | tail -5 >&2 || true
      exit 1
    fi
    grep -E 'Socket errors|^ +(50|99)%' <<<"$out" | sed "s|^|  ${1%%\?*}: |" >&2 || true
    awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
  }
  LOAD0="$(cut -d' ' -f1-3 /proc/loadavg)"
  counted=(); uncounted=()
  for _ in $(seq "$RUNS"); do
    counted+=("$(rate "$COUNTED")")
    uncounted+=("$(rate "$UNCOUNTED")")
  done
  C=$(printf '%s\n' "${counted[@]}" | median); U=$(printf '%s\n' "${uncounted[@]}" | median)
  echo "counted   (download-shareFile) req/s min/median/max: $(spread "${counted[@]}")"
  echo "uncounted (online-shareFile)   req/s min/median/max: $(spread "${uncounted[@]}")"
  awk -v c="$C" -v u="$U" 'BEGIN { printf "ratio counted/uncounted of the medians: %.3f (goal: about 1)\n", c / u }'
  # The counts still queued when the runs end land a moment later.
  echo "accesses counted by the end of the runs: $(curl -s --max-time 30 "http://127.0.0.1:$PORT/get-shareLink/api" |
    python3 -c '
import json, sys
try: print(next(l["Count"] for l in json.load(sys.stdin)["data"] if l["NO"] == sys.argv[1]))
except Exception: print("(no answer)")' "$SID")"
  echo "pinned to cores $CORES (wrk on $CLIENT_CORES); load average $LOAD0 -> $(cut -d' ' -f1-3 /proc/loadavg)"
fi
echo "load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
