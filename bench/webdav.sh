#!/usr/bin/env bash
# The WebDAV service of the real binary against nginx on loopback, run by hand:
#   bench/webdav.sh [path/to/norvane-service]   (default: build-rel/norvane-service,
#                                                 built as Release when missing or out of date)
# The service runs with its WebDAV port on over http and one account (Basic
# auth, webdavSwitch on) whose folder is the data folder; every request goes
# through the gate. nginx serves the same folder with its WebDAV module.
# 1. GET of a 1 GiB file: throughput next to nginx (goal >= 0.9 of nginx).
# 2. PUT of a 1 GiB file: throughput next to nginx's dav_methods PUT (goal >= 1.0).
#    GET rounds, then PUT rounds, alternate between the two servers (with
#    the disk's writeback settled before each PUT); each figure is given as
#    min/median/max of its rounds, the ratio from the medians.
# 3. PROPFIND Depth 1 (allprop) of folders of 1,000, 10,000 and 100,000
#    files, next to nginx's WebDAV extension module (Debian:
#    libnginx-mod-http-dav-ext) when it is installed (goal: at most nginx's
#    time), rounds alternating, ratios by round; then the growth per entry.
#    lighttpd's mod_webdav takes the PUT rounds too (Debian: lighttpd-mod-webdav).
# 4. SMALL_FILES (default 2,000) PUTs of SMALL_KB (default 4) KiB each, one
#    after the other over one keep-alive connection of one curl, each round
#    into a new folder; rounds alternate between the servers (goal: at most
#    nginx's time), ratios by round, and the server's CPU, voluntary
#    context switches and kernel share of its CPU per PUT.
# Ratios are norvane/peer: for throughput higher is better, for times lower;
# the PUT ratios are taken round by round and given as min/median/max.
# Everything runs in network and PID namespaces of the bench's own, the
# servers pinned to the same cores, curl too unless CLIENT_CPUS says others.
# Environment: BENCH_DIR (work folder; default a new folder under /tmp),
# RUNS (default 3), SIZE_MB (default 1024), FILES (the folder sizes of the
# PROPFIND row, default "1000 10000 100000"),
# CPUS (default 4,5; the servers' cores), CLIENT_CPUS (curl's cores, default
# CPUS: on a loaded machine give curl cores of its own), ONLY (get, put, propfind or small: that row alone),
# BASE (a second norvane-service, e.g. a build of main: it serves the same
# folder and takes the PUT and PROPFIND rounds too, with the ratio of ours to
# it by round), PERF (a folder: perf record -g of our service during the PUT
# and PROPFIND rounds, one file per row there, PERF_OPTS its options instead
# of -g, e.g. "--call-graph dwarf"; with STRACE=1 strace -c instead, or strace
# with STRACE_OPTS instead of -c, e.g. "-tt" for every call in order).
set -euo pipefail

if [ -z "${NV_BENCH_NS:-}" ]; then
  exec env NV_BENCH_NS=1 unshare --pid --fork --mount-proc --net bash "$0" "$@"
fi
ip link set lo up

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
source "$ROOT/bench/lib.sh"
BIN="$(bench_binary "${1:-}")"
RUNS="${RUNS:-3}"
SIZE_MB="${SIZE_MB:-1024}"
FILES="${FILES:-1000 10000 100000}"
CPUS="${CPUS:-4,5}"
ONLY="${ONLY:-}"
PIN=(taskset -c "$CPUS")
CLIENT_PIN=(taskset -c "${CLIENT_CPUS:-$CPUS}")
row() { [ -z "$ONLY" ] || [ "$ONLY" = "$1" ]; }
WORK="${BENCH_DIR:-$(mktemp -d /tmp/nv-bench-webdav-XXXXXX)}"
mkdir -p "$WORK"
# nginx and its PROPFIND module come from Debian when missing.
(source "$ROOT/scripts/common.sh" && install_apt "${BENCH_APT_PACKAGES[@]}") || echo "(could not install nginx and its WebDAV modules)"
for tool in nginx curl python3 unshare; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
done
DAV_EXT=/usr/lib/nginx/modules/ngx_http_dav_ext_module.so
HAVE_EXT=0; [ -f "$DAV_EXT" ] && HAVE_EXT=1
[ "$HAVE_EXT" = 1 ] || echo "(nginx's PROPFIND module is missing: apt-get install libnginx-mod-http-dav-ext; PROPFIND runs without a peer)"

SVC_PID=""; BASE_PID=""; NGINX_PID=""; LT_PID=""
BASE="${BASE:-}"; PERF="${PERF:-}"
[ -z "$BASE" ] || [ -x "$BASE" ] || { echo "no binary at $BASE"; exit 1; }
cleanup() {
  # unshare --kill-child: its KILL takes the service with it.
  [ -n "$SVC_PID" ] && kill -9 "$SVC_PID" 2>/dev/null && wait "$SVC_PID" 2>/dev/null || true
  [ -n "$BASE_PID" ] && kill -9 "$BASE_PID" 2>/dev/null && wait "$BASE_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  [ -n "$LT_PID" ] && kill "$LT_PID" 2>/dev/null || true
  [ -z "${BENCH_DIR:-}" ] && rm -rf "$WORK"
  return 0
}
trap cleanup EXIT

mkdir -p "$WORK/data/many" "$WORK/nginx/logs" "$WORK/src" "$WORK/svc/conf"
# nginx's workers run as an unprivileged user: they must read and write here.
chmod 0755 "$WORK"; chmod 0777 "$WORK/data" "$WORK/data/many"

# The service: WebDAV on over http, one account for the data folder.
USER_NAME=benchdav; USER_PASS=Bench-Dav-Secret-7
AUTH=(-u "$USER_NAME:$USER_PASS")
# start_service BIN DIR PORT: a service in DIR (its conf/ beside it); the
# process id of its unshare in STARTED.
start_service() {
  mkdir -p "$2/conf"
  cp "$1" "$2/norvane-service"
  python3 - "$WORK" "$3" "$USER_NAME" "$USER_PASS" >"$2/conf/norvane.cfg" <<'PY'
import hashlib, json, socket, sys
work, dav, name, pw = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
def free():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p
print(json.dumps({
    "admin": {"webPort": free(), "loAuthLogin": True}, "nvs": {"port": free()},
    "log": {"ouput": "file", "level": "error"},
    "proxy": {"port": free(), "switch": False}, "socks5": {"port": free(), "switch": False},
    "dav": {"port": dav, "flag": True, "protocol": "http"},
    "BRServer": {"port": free(), "status": False},
    "p2pServer": {"serverListenPort": free(), "serverStatus": False},
    "user": [{"username": name, "password": hashlib.md5(pw.encode()).hexdigest(), "IsAdmin": False,
              "webdavSwitch": True, "webdavDir": work + "/data", "readOnly": False,
              "webdavNoDeleteAtr": False}]}))
PY
  # In a PID namespace of its own: the service refuses to start beside another
  # norvane-service on the machine.
  (cd "$2" && exec "${PIN[@]}" unshare --pid --fork --kill-child --mount-proc ./norvane-service >"$2/out.txt" 2>&1) &
  STARTED=$!
}
PORT=$(free_port)
start_service "$BIN" "$WORK/svc" "$PORT"; SVC_PID=$STARTED
BPORT=0
if [ -n "$BASE" ]; then
  BPORT=$(free_port)
  start_service "$BASE" "$WORK/base" "$BPORT"; BASE_PID=$STARTED
fi

NPORT=$(free_port)
{
  [ "$HAVE_EXT" = 1 ] && echo "load_module $DAV_EXT;"
  cat <<CFG
daemon off; worker_processes 1; pid $WORK/nginx/nginx.pid; error_log $WORK/nginx/logs/error.log;
events { worker_connections 64; }
http { access_log off; sendfile on; tcp_nopush on; client_max_body_size 0;
  client_body_temp_path $WORK/data/.nginx-body; proxy_temp_path $WORK/nginx/proxy; fastcgi_temp_path $WORK/nginx/fcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi; scgi_temp_path $WORK/nginx/scgi;
  server { listen 127.0.0.1:$NPORT; root $WORK/data; dav_methods PUT DELETE MKCOL COPY MOVE;
    $([ "$HAVE_EXT" = 1 ] && echo "dav_ext_methods PROPFIND OPTIONS;") } }
CFG
} >"$WORK/nginx/nginx.conf"
"${PIN[@]}" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
LPORT=0
if [ -f /usr/lib/lighttpd/mod_webdav.so ] && command -v lighttpd >/dev/null; then
  LPORT=$(free_port)
  mkdir -p "$WORK/lighttpd"
  cat >"$WORK/lighttpd/lighttpd.conf" <<CFG
server.document-root = "$WORK/data"
server.bind = "127.0.0.1"
server.port = $LPORT
server.modules = ("mod_webdav")
server.errorlog = "$WORK/lighttpd/error.log"
server.upload-dirs = ("$WORK/lighttpd")
webdav.activate = "enable"
webdav.is-readonly = "disable"
CFG
  "${PIN[@]}" lighttpd -D -f "$WORK/lighttpd/lighttpd.conf" &
  LT_PID=$!
else
  echo "(lighttpd's mod_webdav is missing: apt-get install lighttpd lighttpd-mod-webdav; PUT runs without it)"
fi
up=0
for _ in $(seq 600); do
  code=$(curl -s -o /dev/null -w '%{http_code}' "${AUTH[@]}" -X PROPFIND -H 'Depth: 0' "http://127.0.0.1:$PORT/" || true)
  if [ "$BPORT" != 0 ] && [ "$code" = 207 ]; then
    code=$(curl -s -o /dev/null -w '%{http_code}' "${AUTH[@]}" -X PROPFIND -H 'Depth: 0' "http://127.0.0.1:$BPORT/" || true)
  fi
  [ "$code" = 207 ] && curl -s -o /dev/null "http://127.0.0.1:$NPORT/" && { up=1; break; }
  sleep 0.1
done
[ "$up" = 1 ] || { echo "the WebDAV service or nginx did not come up"; cat "$WORK/svc/out.txt"; exit 1; }
NV_SVC=$(svc_pid "$SVC_PID")
NG_WORKER=$(svc_pid "$NGINX_PID")
BASE_SVC=""; [ "$BPORT" != 0 ] && BASE_SVC=$(svc_pid "$BASE_PID")
# The CPU time a server's process has used, in microseconds: the run time
# of each of its threads as the scheduler counts it (to the nanosecond, where
# the clock ticks of /proc/PID/stat come in 10 ms steps, too coarse for one
# listing).
cpu_us() { cat /proc/"$1"/task/*/schedstat | awk '{ ns += $1 } END { printf "%d", ns / 1000 }'; }
# The voluntary context switches of a server's threads (each a wait: for the
# client, a disk, another thread), and its user and system clock ticks
# ("utime stime", the whole process).
switches() { cat /proc/"$1"/task/*/status | awk '/^voluntary_ctxt_switches/ { n += $2 } END { printf "%d", n }'; }
ticks() { awk '{ sub(/^.*\) /, ""); print $12, $13 }' /proc/"$1"/stat; }
# ms_between US0 US1: the milliseconds between two readings, one decimal.
ms_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) / 1000 }'; }
# perf_start ROW / perf_stop: perf record -g of our service into $PERF/ROW.data.
PERF_PID=""
# With STRACE=1, strace -c -f instead, its table into $PERF/ROW.strace.
perf_start() {
  [ -n "$PERF" ] || return 0
  mkdir -p "$PERF"
  if [ "${STRACE:-0}" = 1 ]; then
    # shellcheck disable=SC2086 # STRACE_OPTS are words
    strace ${STRACE_OPTS:--c} -f -p "$NV_SVC" -o "$PERF/$1.strace" 2>/dev/null &
  else
    # shellcheck disable=SC2086 # PERF_OPTS are words
    perf record -q ${PERF_OPTS:--g} -o "$PERF/$1.data" -p "$NV_SVC" 2>/dev/null &
  fi
  PERF_PID=$!
  sleep 0.5
}
perf_stop() {
  [ -n "$PERF_PID" ] || return 0
  kill -INT "$PERF_PID"; wait "$PERF_PID" 2>/dev/null || true
  PERF_PID=""
}

ratio_line() {  # label unit norvane nginx goal
  awk -v l="$1" -v u="$2" -v a="$3" -v b="$4" -v g="$5" 'BEGIN {
    printf "%-10s norvane %9.1f %s   nginx %9.1f %s   ratio norvane/nginx %.2f (%s)\n", l, a, u, b, u, a / b, g }'
}
m() { printf '%s\n' "$@" | median; }

# Per-round ratios of two arrays of seconds, B's time over A's (A's speed
# over B's): min/median/max.
round_ratios() {
  local -n ta=$1 tb=$2
  local out=() k
  for k in "${!ta[@]}"; do out+=("$(awk -v a="${ta[$k]}" -v b="${tb[$k]}" 'BEGIN { printf "%.2f", b / a }')"); done
  spread "${out[@]}"
}
timed() { "${CLIENT_PIN[@]}" curl -s -o /dev/null -w '%{time_total}' "$@"; }

if row get || row put; then
  echo "== GET and PUT of a ${SIZE_MB} MiB file (median of $RUNS, MiB/s; cores $CPUS)"
  head -c $((SIZE_MB << 20)) /dev/urandom >"$WORK/src/big.bin"
fi
if row get; then
  cp "$WORK/src/big.bin" "$WORK/data/big.bin"
  for u in "http://127.0.0.1:$PORT/big.bin" "http://127.0.0.1:$NPORT/big.bin"; do  # warms the page cache too
    code=$(curl -s -o /dev/null -w '%{http_code}' "${AUTH[@]}" "$u")
    [ "$code" = 200 ] || { echo "GET $u answered $code"; exit 1; }
  done
  get_a=(); get_b=()
  # The GET rounds first: a GET right after a PUT would share the disk with
  # the writeback of the gigabyte just stored.
  sync
  for i in $(seq "$RUNS"); do
    get_a+=("$(timed "${AUTH[@]}" "http://127.0.0.1:$PORT/big.bin")")
    get_b+=("$(timed "http://127.0.0.1:$NPORT/big.bin")")
  done
  ratio_line GET MiB/s "$(awk -v s="$SIZE_MB" -v t="$(m "${get_a[@]}")" 'BEGIN{print s/t}')" \
    "$(awk -v s="$SIZE_MB" -v t="$(m "${get_b[@]}")" 'BEGIN{print s/t}')" "goal >= 0.9; higher is better"
  echo "           min/median/max MiB/s: norvane $(spread $(mib_rates "$SIZE_MB" "${get_a[@]}"))   nginx $(spread $(mib_rates "$SIZE_MB" "${get_b[@]}"))"
  rm -f "$WORK/data/big.bin"
fi
if row put; then
  put_a=(); put_b=(); put_c=(); cpu_a=(); cpu_b=(); cpu_c=(); put_d=(); cpu_d=()
  # Stores the file at URL with curl's options before it, checks it and
  # removes it: "seconds cpu-ms" of the PUT, the CPU of process PID. Each PUT
  # starts with no writeback of the one before.
  put_one() {
    local file="$WORK/data/$1" pid=$2 t c0 c1
    shift 2
    sync
    c0=$(cpu_us "$pid")
    t=$(timed -T "$WORK/src/big.bin" "$@")
    c1=$(cpu_us "$pid")
    cmp -s "$WORK/src/big.bin" "$file" || { echo "PUT stored something else in $file" >&2; exit 1; }
    rm -f "$file"
    echo "$t $(ms_between "$c0" "$c1")"
  }
  for i in $(seq "$RUNS"); do
    perf_start put
    read -r t c < <(put_one up-nv.bin "$NV_SVC" "${AUTH[@]}" "http://127.0.0.1:$PORT/up-nv.bin"); put_a+=("$t"); cpu_a+=("$c")
    perf_stop
    if [ "$BPORT" != 0 ]; then
      read -r t c < <(put_one up-base.bin "$BASE_SVC" "${AUTH[@]}" "http://127.0.0.1:$BPORT/up-base.bin"); put_d+=("$t"); cpu_d+=("$c")
    fi
    read -r t c < <(put_one up-ng.bin "$NG_WORKER" "http://127.0.0.1:$NPORT/up-ng.bin"); put_b+=("$t"); cpu_b+=("$c")
    if [ "$LPORT" != 0 ]; then
      read -r t c < <(put_one up-lt.bin "$LT_PID" "http://127.0.0.1:$LPORT/up-lt.bin"); put_c+=("$t"); cpu_c+=("$c")
    fi
  done
  ratio_line PUT MiB/s "$(awk -v s="$SIZE_MB" -v t="$(m "${put_a[@]}")" 'BEGIN{print s/t}')" \
    "$(awk -v s="$SIZE_MB" -v t="$(m "${put_b[@]}")" 'BEGIN{print s/t}')" "goal >= 1.0 of the faster peer"
  echo "           min/median/max MiB/s: norvane $(spread $(mib_rates "$SIZE_MB" "${put_a[@]}"))   nginx $(spread $(mib_rates "$SIZE_MB" "${put_b[@]}"))"
  echo "           ratio norvane/nginx by round min/median/max: $(round_ratios put_a put_b)"
  echo "           CPU ms of the server per PUT min/median/max: norvane $(spread "${cpu_a[@]}")   nginx $(spread "${cpu_b[@]}")"
  if [ "$LPORT" != 0 ]; then
    echo "           lighttpd mod_webdav min/median/max MiB/s: $(spread $(mib_rates "$SIZE_MB" "${put_c[@]}"))"
    echo "           ratio norvane/lighttpd by round min/median/max: $(round_ratios put_a put_c)"
    echo "           CPU ms of lighttpd per PUT min/median/max: $(spread "${cpu_c[@]}")"
  fi
  if [ "$BPORT" != 0 ]; then
    echo "           base norvane min/median/max MiB/s: $(spread $(mib_rates "$SIZE_MB" "${put_d[@]}"))"
    echo "           ratio norvane/base by round min/median/max: $(round_ratios put_a put_d)"
    echo "           CPU ms of base norvane per PUT min/median/max: $(spread "${cpu_d[@]}")"
  fi
fi
rm -f "$WORK/src/big.bin"

if row small; then
  SMALL_FILES="${SMALL_FILES:-2000}"; SMALL_KB="${SMALL_KB:-4}"
  echo "== $SMALL_FILES PUTs of $SMALL_KB KiB over one connection ($RUNS rounds, s; lower is better; cores $CPUS)"
  mkdir -p "$WORK/src/small"
  for i in $(seq "$SMALL_FILES"); do head -c $((SMALL_KB << 10)) /dev/urandom >"$WORK/src/small/s$i.bin"; done
  # small_round NAME PORT PID ARRAY CPU-ARRAY SWITCH-ARRAY SYS-ARRAY
  # curl-options...: one round into the new folder data/small-NAME-ROUND;
  # every answer must be 201 or 204 and every file arrive whole. Beside the
  # time and the server's CPU per PUT: its context switches per PUT and the
  # share of its CPU spent in the kernel (%).
  small_round() {
    local name=$1 port=$2 pid=$3 dir c0 c1 t codes s0 s1 k0 k1
    local -n times=$4 cpus=$5 sws=$6 sys=$7
    shift 7
    dir="small-$name-${#times[@]}"
    mkdir -p "$WORK/data/$dir"; chmod 0777 "$WORK/data/$dir"
    for i in $(seq "$SMALL_FILES"); do
      printf 'upload-file = "%s"\noutput = "/dev/null"\nurl = "http://127.0.0.1:%s/%s/s%d.bin"\nwrite-out = "%%{http_code}\\n"\n' \
        "$WORK/src/small/s$i.bin" "$port" "$dir" "$i"
    done >"$WORK/small.curl"
    sync
    c0=$(cpu_us "$pid"); s0=$(switches "$pid"); k0=$(ticks "$pid")
    t0=$(date +%s.%N)
    codes=$("${CLIENT_PIN[@]}" curl -s -o /dev/null "$@" -K "$WORK/small.curl" | sort | uniq -c | tr -s ' ' | tr '\n' ' ')
    t=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')
    c1=$(cpu_us "$pid"); s1=$(switches "$pid"); k1=$(ticks "$pid")
    case "$codes" in " $SMALL_FILES 201 " | " $SMALL_FILES 204 ") ;; *) echo "$name answered: $codes" >&2; exit 1 ;; esac
    diff -r "$WORK/src/small" "$WORK/data/$dir" >/dev/null || { echo "$name stored other files" >&2; exit 1; }
    rm -rf "${WORK:?}/data/$dir"
    times+=("$t"); cpus+=("$(awk -v a="$c0" -v b="$c1" -v n="$SMALL_FILES" 'BEGIN { printf "%.1f", (b - a) / n }')")
    sws+=("$(awk -v a="$s0" -v b="$s1" -v n="$SMALL_FILES" 'BEGIN { printf "%.2f", (b - a) / n }')")
    sys+=("$(echo "$k0 $k1" | awk '{ u = $3 - $1; k = $4 - $2; printf "%.0f", (u + k > 0 ? 100 * k / (u + k) : 0) }')")
  }
  sa=(); sb=(); sd=(); sca=(); scb=(); scd=(); swa=(); swb=(); swd=(); ka=(); kb=(); kd=()
  small_round warm "$PORT" "$NV_SVC" sd scd swd kd "${AUTH[@]}"; sd=(); scd=(); swd=(); kd=()
  for _ in $(seq "$RUNS"); do
    perf_start small
    small_round nv "$PORT" "$NV_SVC" sa sca swa ka "${AUTH[@]}"
    perf_stop
    [ "$BPORT" != 0 ] && small_round base "$BPORT" "$BASE_SVC" sd scd swd kd "${AUTH[@]}"
    small_round ng "$NPORT" "$NG_WORKER" sb scb swb kb
  done
  echo "  seconds min/median/max: norvane $(spread "${sa[@]}")   nginx $(spread "${sb[@]}")$([ "$BPORT" != 0 ] && echo "   base $(spread "${sd[@]}")")"
  echo "  ratio norvane/nginx (time) by round min/median/max: $(round_ratios sb sa)  (goal <= 1.0)"
  [ "$BPORT" != 0 ] && echo "  ratio norvane/base (time) by round min/median/max: $(round_ratios sd sa)"
  echo "  server CPU us per PUT min/median/max: norvane $(spread "${sca[@]}")   nginx $(spread "${scb[@]}")$([ "$BPORT" != 0 ] && echo "   base $(spread "${scd[@]}")")"
  echo "  voluntary context switches per PUT min/median/max: norvane $(spread "${swa[@]}")   nginx $(spread "${swb[@]}")$([ "$BPORT" != 0 ] && echo "   base $(spread "${swd[@]}")")"
  echo "  kernel share of the server's CPU (%) min/median/max: norvane $(spread "${ka[@]}")   nginx $(spread "${kb[@]}")$([ "$BPORT" != 0 ] && echo "   base $(spread "${kd[@]}")")"
  rm -rf "$WORK/src/small"
fi

if row propfind; then
PROPFIND_BODY='<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'
propfind() {  # curl options..., url
  "${CLIENT_PIN[@]}" curl -s -X PROPFIND -H 'Depth: 1' -H 'Content-Type: application/xml' --data-binary "$PROPFIND_BODY" "$@"
}
count_responses() { propfind "$@" | grep -o '<[A-Za-z0-9]*:response[ >]' | wc -l; }
spread_ms() {  # label seconds...: min/median/max in ms
  local label="$1"; shift
  printf '%s\n' "$@" | sort -g | awk -v l="$label" '{ a[NR] = $1 * 1000 } END {
    printf "  %-28s min %8.1f  median %8.1f  max %8.1f ms\n", l, a[1], a[int((NR + 1) / 2)], a[NR] }'
}
GROWTH=()
for n in $FILES; do
  echo "== PROPFIND Depth 1 of a folder of $n files ($RUNS rounds, ms; lower is better; cores $CPUS)"
  mkdir -p "$WORK/data/many$n"; chmod 0777 "$WORK/data/many$n"
  (cd "$WORK/data/many$n" && seq -f 'file%06g.txt' "$n" | xargs touch)
  entries=$(count_responses "${AUTH[@]}" "http://127.0.0.1:$PORT/many$n/")
  [ "$entries" -eq $((n + 1)) ] || { echo "PROPFIND listed $entries responses"; exit 1; }
  if [ "$HAVE_EXT" = 1 ]; then
    entries=$(count_responses "http://127.0.0.1:$NPORT/many$n/")
    [ "$entries" -eq $((n + 1)) ] || { echo "nginx's PROPFIND listed $entries responses"; exit 1; }
  fi
  a=(); b=(); d=(); ca=(); cb=(); cd=()
  # timed_cpu PID ARRAY CPU-ARRAY curl-args...: the seconds of one PROPFIND
  # into ARRAY, the CPU ms of process PID for it into CPU-ARRAY.
  timed_cpu() {
    local pid=$1 c0 c1 t
    local -n times=$2 cpus=$3
    shift 3
    c0=$(cpu_us "$pid")
    t=$(propfind -o /dev/null -w '%{time_total}' "$@")
    c1=$(cpu_us "$pid")
    times+=("$t"); cpus+=("$(ms_between "$c0" "$c1")")
  }
  for _ in $(seq "$RUNS"); do
    perf_start "propfind$n"
    timed_cpu "$NV_SVC" a ca "${AUTH[@]}" "http://127.0.0.1:$PORT/many$n/"
    perf_stop
    [ "$BPORT" != 0 ] && timed_cpu "$BASE_SVC" d cd "${AUTH[@]}" "http://127.0.0.1:$BPORT/many$n/"
    [ "$HAVE_EXT" = 1 ] && timed_cpu "$NG_WORKER" b cb "http://127.0.0.1:$NPORT/many$n/"
  done
  spread_ms "norvane (gate, Basic auth)" "${a[@]}"
  echo "           CPU ms of the server per PROPFIND min/median/max: norvane $(spread "${ca[@]}")$([ "$HAVE_EXT" = 1 ] && echo "   nginx $(spread "${cb[@]}")")$([ "$BPORT" != 0 ] && echo "   base $(spread "${cd[@]}")")"
  ma=$(m "${a[@]}" | awk '{print $1 * 1000}')
  if [ "$HAVE_EXT" = 1 ]; then
    spread_ms "nginx dav_ext" "${b[@]}"
    mb=$(m "${b[@]}" | awk '{print $1 * 1000}')
    ratio_line PROPFIND ms "$ma" "$mb" "goal <= 1.0; lower is better"
    # round_ratios gives the second's time over the first's: nginx's by ours.
    echo "           ratio norvane/nginx (time) by round min/median/max: $(round_ratios b a)"
    echo "           ratio norvane/nginx (server CPU) by round min/median/max: $(round_ratios cb ca)"
  else
    mb=0
    printf 'PROPFIND   norvane %9.1f ms   (no nginx peer)\n' "$ma"
  fi
  if [ "$BPORT" != 0 ]; then
    spread_ms "base norvane" "${d[@]}"
    echo "           ratio norvane/base (time) by round min/median/max: $(round_ratios d a)"
  fi
  GROWTH+=("$n $ma $mb")
  rm -rf "$WORK/data/many$n"
done
if [ "${#GROWTH[@]}" -gt 1 ]; then
  echo "== PROPFIND growth: median time per entry (us), and the time's growth from the first count"
  printf '%s\n' "${GROWTH[@]}" | awk 'NR == 1 { n0 = $1; a0 = $2; b0 = $3 } {
    printf "  %7d entries   norvane %7.2f us/entry  x%-6.1f", $1, $2 * 1000 / $1, $2 / a0
    if (b0 > 0) printf "   nginx %7.2f us/entry  x%-6.1f", $3 * 1000 / $1, $3 / b0
    printf "   (entries x%.0f)\n", $1 / n0 }'
fi
fi
echo "load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
