#!/usr/bin/env bash
# A soak of mixed load against the whole service, the way a busy household
# uses it: console pages and JSON routes, downloads and uploads of files,
# WebDAV PUT/GET/PROPFIND, requests through the HTTP proxy and SOCKS5, new
# connections through a port mapping (a tunnel server and a node, both
# measured) and wrong logins. Every INTERVAL seconds it prints each copy's
# resident memory, descriptors and threads; after the load it keeps
# printing for AFTER seconds, then the figures: the start, the level the
# load reached, the end of the load and what is left after it, as ratios.
# Usage: bench/soak.sh [path/to/norvane-service]   (default: an optimised
#   build in build-rel/, made when missing)
#   DURATION (1200 s of load), INTERVAL (30 s), AFTER (60 s), CLIENTS (2 per kind)
#   ALLOC=glibc|jemalloc|mimalloc   the allocator (jemalloc and mimalloc from
#                                   Debian, put in front with LD_PRELOAD)
# Each copy runs in a PID namespace of its own (two copies on one machine
# would stop each other), so this needs root and unshare. All traffic stays
# on 127.0.0.1 and 127.0.0.2; every loop ends by itself at the deadline.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/lib.sh"
BIN="$(bench_binary "${1:-}")"
DURATION="${DURATION:-1200}"
INTERVAL="${INTERVAL:-30}"
AFTER="${AFTER:-60}"
CLIENTS="${CLIENTS:-2}"
ALLOC="${ALLOC:-glibc}"
for tool in curl python3 unshare; do command -v $tool >/dev/null || { echo "needs $tool"; exit 1; }; done
PRELOAD=""
case "$ALLOC" in
  glibc) ;;
  jemalloc)
    PRELOAD=$(ls /usr/lib/*/libjemalloc.so.2 2>/dev/null | head -1 || true)
    [ -n "$PRELOAD" ] || { apt-get install -y -qq libjemalloc2 >/dev/null; PRELOAD=$(ls /usr/lib/*/libjemalloc.so.2 | head -1); } ;;
  mimalloc)
    PRELOAD=$(ls /usr/lib/*/libmimalloc.so.2* 2>/dev/null | head -1 || true)
    [ -n "$PRELOAD" ] || { apt-get install -y -qq libmimalloc2.0 >/dev/null; PRELOAD=$(ls /usr/lib/*/libmimalloc.so.2* | head -1); } ;;
  *) echo "ALLOC is glibc, jemalloc or mimalloc"; exit 1 ;;
esac

WORK=$(mktemp -d /tmp/nv-soak-XXXXXX)
PIDS=()
LOADS=()
cleanup() {
  for p in "${LOADS[@]}"; do kill "$p" 2>/dev/null || true; done
  for ((i=${#PIDS[@]}-1; i>=0; i--)); do kill "${PIDS[$i]}" 2>/dev/null || true; done
  sleep 0.5
  for ((i=${#PIDS[@]}-1; i>=0; i--)); do kill -9 "${PIDS[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# Ports: the node N (console, WebDAV, proxies), the tunnel server R (its
# control port and the mapping port), a small target behind the mapping.
NWEB=$(free_port); NDAV=$(free_port); NPROXY=$(free_port); NSOCKS=$(free_port)
RWEB=$(free_port); RCTL=$(free_port); MAP=$(free_port); TARGET=$(free_port)
USER_NAME=soakuser; USER_PASS=Soak-Secret-42
mkdir -p "$WORK/data" "$WORK/up" "$WORK/n/conf" "$WORK/r/conf"
head -c $((8 << 20)) /dev/urandom >"$WORK/data/big.bin"
head -c $((256 << 10)) /dev/urandom >"$WORK/small.bin"
for i in $(seq 200); do echo "entry $i" >"$WORK/data/f$i.txt"; done

config() {  # role web-port
  python3 - "$@" "$WORK" "$USER_NAME" "$USER_PASS" "$NDAV" "$NPROXY" "$NSOCKS" "$RCTL" "$MAP" "$TARGET" <<'PY'
import hashlib, json, socket, sys
role, web, work, name, pw, dav, proxy, socks, ctl, mp, target = sys.argv[1:12]
def free():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p
cfg = {"admin": {"webPort": int(web), "loAuthLogin": True, "FileSwitch": True, "tmpStorage": work + "/" + role + "/tmp"},
       "log": {"ouput": "file", "level": "error"},
       "BRServer": {"port": free(), "status": False}, "p2pServer": {"serverListenPort": free(), "serverStatus": False}}
if role == "n":
    cfg["dav"] = {"port": int(dav), "flag": True, "protocol": "http"}
    cfg["proxy"] = {"port": int(proxy), "switch": True, "username": "soak", "password": "SoakProxy1"}
    cfg["socks5"] = {"port": int(socks), "switch": True, "username": "soak", "password": "SoakProxy1"}
    cfg["nvs"] = {"name": "Nsoak", "ip": "127.0.0.1", "port": int(ctl), "token": "soaktok", "switch": False}
    cfg["target"] = {"name": "Rsoak", "ip": "127.0.0.1", "port": int(ctl), "token": "soaktok"}
    cfg["map"] = [{"name": "soak", "protocol": "tcp", "targetIP": "127.0.0.1", "targetPort": int(target),
                   "mappingPort": int(mp), "startStatus": True, "result": ""}]
    cfg["user"] = [{"username": name, "password": hashlib.md5(pw.encode()).hexdigest(), "IsAdmin": False,
                    "webdavSwitch": True, "webdavDir": work + "/data", "readOnly": False, "webdavNoDeleteAtr": False}]
else:
    cfg["dav"] = {"port": free(), "flag": False}
    cfg["proxy"] = {"port": free(), "switch": False}
    cfg["socks5"] = {"port": free(), "switch": False}
    cfg["nvs"] = {"name": "Rsoak", "ip": "127.0.0.1", "port": int(ctl), "token": "soaktok", "switch": True, "global": "on"}
print(json.dumps(cfg, indent=2))
PY
}
start() {  # role web-port
  cp "$BIN" "$WORK/$1/norvane-service"
  config "$1" "$2" >"$WORK/$1/conf/norvane.cfg"
  (cd "$WORK/$1" && exec env ${PRELOAD:+LD_PRELOAD=$PRELOAD} unshare --pid --fork --kill-child --mount-proc \
     ./norvane-service >out.txt 2>&1) & PIDS+=($!)
}
wait_port() { for _ in $(seq 600); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 never came up"; exit 1; }

# The target behind the mapping: answers every connection with a short line.
python3 - "$TARGET" >/dev/null 2>&1 <<'PY' & PIDS+=($!)
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(256)
def serve(c):
    try:
        c.recv(4096); c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nmapped")
    finally:
        c.close()
while True:
    c, _ = s.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
start r "$RWEB"; wait_port "$RCTL"
start n "$NWEB"; wait_port "$NWEB"; wait_port "$NDAV"
R_PID=$(svc_pid "${PIDS[1]}"); N_PID=$(svc_pid "${PIDS[2]}")
for _ in $(seq 300); do curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$MAP/" && break; sleep 0.2; done

rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" | wc -l; }
threads() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }
sample() {  # label
  printf '%6s s  N: rss %7s KiB fds %4s threads %3s | R: rss %7s KiB fds %4s threads %3s | errors %s\n' "$1" \
    "$(rss "$N_PID")" "$(fds "$N_PID")" "$(threads "$N_PID")" "$(rss "$R_PID")" "$(fds "$R_PID")" "$(threads "$R_PID")" \
    "$(cat "$WORK"/err.* 2>/dev/null | wc -l)"
}

END=$(( $(date +%s) + DURATION ))
C="http://127.0.0.1:$NWEB"
DAV="http://127.0.0.1:$NDAV"
AUTH=(-u "$USER_NAME:$USER_PASS")
# One kind of load, in a loop until the deadline; a failed request notes a line in err.<kind>.
load() {  # kind command...
  local kind=$1; shift
  ( while [ "$(date +%s)" -lt "$END" ]; do "$@" >/dev/null 2>&1 || echo x >>"$WORK/err.$kind"; done ) & LOADS+=($!)
}
ok() { local code; code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 60 "$@"); [ "${code:0:1}" = 2 ]; }
console()  { ok "$C/" && ok "$C/get-sysInfo" && ok "$C/file-management/C:$WORK/data"; }
download() { ok "$C/download-file/?path=C:$WORK/data/big.bin"; }
upload()   { ok --form-string "path=C:$WORK/up" -F "file=@$WORK/small.bin;filename=s$RANDOM.bin" "$C/upload-file"; }
webdav()   {
  local n="d$RANDOM.bin"
  ok "${AUTH[@]}" -T "$WORK/small.bin" "$DAV/$n" && ok "${AUTH[@]}" "$DAV/$n" &&
    ok "${AUTH[@]}" -X PROPFIND -H 'Depth: 1' "$DAV/" && ok "${AUTH[@]}" -X DELETE "$DAV/$n"
}
proxies()  { ok -x "http://soak:SoakProxy1@127.0.0.1:$NPROXY" "$C/get-version" &&
             ok --socks5 "soak:SoakProxy1@127.0.0.1:$NSOCKS" "$C/get-version"; }
mapping()  { ok "http://127.0.0.1:$MAP/"; }
# A wrong password from another loopback address (127.0.0.1 is the
# administrator); the answer is the login page again, not a failure.
wrong()    { curl -s -o /dev/null --max-time 30 --interface 127.0.0.2 -d "username=$USER_NAME&password=wrong$RANDOM" "$C/login"; }

echo "soak: ${DURATION}s of load, ${CLIENTS} clients per kind, allocator $ALLOC; every ${INTERVAL}s; $(nproc) cores"
sample 0
START_N=$(rss "$N_PID"); START_R=$(rss "$R_PID")
START_NF=$(fds "$N_PID"); START_NT=$(threads "$N_PID")
for _ in $(seq "$CLIENTS"); do
  load console console; load download download; load upload upload; load webdav webdav
  load proxies proxies; load mapping mapping; load wrong wrong
done
T0=$(date +%s); PEAK_N=0; LEVEL_N=()
while [ "$(date +%s)" -lt "$END" ]; do
  sleep "$INTERVAL"
  sample $(( $(date +%s) - T0 ))
  r=$(rss "$N_PID"); LEVEL_N+=("$r"); [ "$r" -gt "$PEAK_N" ] && PEAK_N=$r
  rm -f "$WORK"/up/* 2>/dev/null || true
done
for p in "${LOADS[@]}"; do wait "$p" 2>/dev/null || true; done
LOADS=()
END_N=$(rss "$N_PID"); END_R=$(rss "$R_PID")
echo "load ended"
T1=$(date +%s)
while [ $(( $(date +%s) - T1 )) -lt "$AFTER" ]; do
  sleep $(( INTERVAL < AFTER ? INTERVAL : AFTER ))
  sample "+$(( $(date +%s) - T1 ))"
done
AFTER_N=$(rss "$N_PID"); AFTER_R=$(rss "$R_PID")
# The level: the last third of the samples under load.
n=${#LEVEL_N[@]}; third=$(( n / 3 )); [ "$third" -lt 1 ] && third=1
LEVEL=$(printf '%s\n' "${LEVEL_N[@]: -$third}" | median)
FIRST=$(printf '%s\n' "${LEVEL_N[@]:0:$third}" | median)
errors=$(cat "$WORK"/err.* 2>/dev/null | wc -l)
echo "node N: start $START_N KiB, first third of the load $FIRST KiB, last third $LEVEL KiB, peak $PEAK_N KiB, end of load $END_N KiB, ${AFTER}s after $AFTER_N KiB"
awk -v s="$START_N" -v f="$FIRST" -v l="$LEVEL" -v a="$AFTER_N" 'BEGIN {
  printf "  last/first third %.2f (levels off near 1), after/start %.2f (goal <= 2)\n", l / f, a / s }'
echo "  descriptors $START_NF -> $(fds "$N_PID"), threads $START_NT -> $(threads "$N_PID") after the load"
echo "relay R: start $START_R KiB, end of load $END_R KiB, ${AFTER}s after $AFTER_R KiB"
echo "errors: $errors$(for f in "$WORK"/err.*; do [ -f "$f" ] && printf ' %s=%s' "${f##*.}" "$(wc -l <"$f")"; done)"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
