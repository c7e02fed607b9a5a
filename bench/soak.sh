#!/usr/bin/env bash
# A soak of mixed load against the whole service, the way a busy household
# uses it: console pages and JSON routes, downloads and uploads of files,
# WebDAV PUT/GET/PROPFIND, requests through the HTTP proxy and SOCKS5, new
# connections through a port mapping (a relay directory D, a tunnel server R
# registered there and a node N that selects R by name, as the console does;
# N and R measured) and wrong logins. Every INTERVAL seconds it prints each copy's
# resident memory, descriptors and threads and the requests done and failed;
# after the load it keeps printing for AFTER seconds, then the figures: the
# start, the level the load reached, the end of the load and what is left
# after it, as ratios, and each kind's requests done and failed. A kind with
# failures, or none done, makes the soak fail (exit 1): its figures measure
# a service that did not do the work.
# Usage: bench/soak.sh [path/to/norvane-service]   (default: an optimised
#   build in build-rel/, made when missing)
#   DURATION (1200 s of load), INTERVAL (30 s), AFTER (60 s), CLIENTS (2 per kind)
#   CPUS (cores for the services and their clients, e.g. 4-7; default all)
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
CPUS="${CPUS:-}"
if [ -n "$CPUS" ]; then
  command -v taskset >/dev/null || { echo "needs taskset for CPUS"; exit 1; }
  # Everything from here on (services, target, clients) runs on those cores.
  taskset -pc "$CPUS" $$ >/dev/null
fi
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

# Ports: the directory D, the node N (console, WebDAV, proxies), the tunnel
# server R (its control port and the mapping port), a small target behind
# the mapping.
DWEB=$(free_port); DIR=$(free_port)
NWEB=$(free_port); NDAV=$(free_port); NPROXY=$(free_port); NSOCKS=$(free_port)
RWEB=$(free_port); RCTL=$(free_port); MAP=$(free_port); TARGET=$(free_port)
USER_NAME=soakuser; USER_PASS=Soak-Secret-42; DIR_TOKEN=soakdirtok12
mkdir -p "$WORK/data" "$WORK/up" "$WORK/d/conf" "$WORK/n/conf" "$WORK/r/conf"
head -c $((8 << 20)) /dev/urandom >"$WORK/data/big.bin"
head -c $((256 << 10)) /dev/urandom >"$WORK/small.bin"
for i in $(seq 200); do echo "entry $i" >"$WORK/data/f$i.txt"; done

config() {  # role web-port
  python3 - "$@" "$WORK" "$USER_NAME" "$USER_PASS" "$NDAV" "$NPROXY" "$NSOCKS" "$RCTL" "$MAP" "$TARGET" "$DIR" "$DIR_TOKEN" <<'PY'
import hashlib, json, socket, sys
role, web, work, name, pw, dav, proxy, socks, ctl, mp, target, d, dtok = sys.argv[1:14]
def free():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p
# Every copy knows the directory; R registers there as a relay, N as a node
# that selects R by its saved name and learns R's address and token from it.
cfg = {"admin": {"webPort": int(web), "loAuthLogin": True, "FileSwitch": True, "tmpStorage": work + "/" + role + "/tmp",
                 "DCIpAddr": "127.0.0.1", "DCPort": d, "DCToken": dtok},
       "log": {"ouput": "file", "level": "error"},
       "BRServer": {"port": free(), "status": False}, "p2pServer": {"serverListenPort": free(), "serverStatus": False},
       "dav": {"port": free(), "flag": False}, "proxy": {"port": free(), "switch": False},
       "socks5": {"port": free(), "switch": False}, "nvs": {"port": free(), "switch": False}}
if role == "n":
    cfg["dav"] = {"port": int(dav), "flag": True, "protocol": "http"}
    cfg["proxy"] = {"port": int(proxy), "switch": True, "username": "soak", "password": "SoakProxy1"}
    cfg["socks5"] = {"port": int(socks), "switch": True, "username": "soak", "password": "SoakProxy1"}
    cfg["nvs"] = {"name": "Nsoak", "ip": "127.0.0.1", "port": free(), "switch": False}
    cfg["target"] = {"name": "Rsoak"}
    cfg["map"] = [{"name": "soak", "protocol": "tcp", "targetIP": "127.0.0.1", "targetPort": int(target),
                   "mappingPort": int(mp), "startStatus": True, "result": ""}]
    cfg["user"] = [{"username": name, "password": hashlib.md5(pw.encode()).hexdigest(), "IsAdmin": False,
                    "webdavSwitch": True, "webdavDir": work + "/data", "readOnly": False, "webdavNoDeleteAtr": False}]
elif role == "r":
    cfg["nvs"] = {"name": "Rsoak", "ip": "127.0.0.1", "port": int(ctl), "token": "soaktok", "switch": True, "global": "on"}
else:
    cfg["BRServer"] = {"port": int(d), "status": True, "token": dtok}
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
start d "$DWEB"; wait_port "$DIR"
start r "$RWEB"; wait_port "$RCTL"
start n "$NWEB"; wait_port "$NWEB"; wait_port "$NDAV"
R_PID=$(svc_pid "${PIDS[2]}"); N_PID=$(svc_pid "${PIDS[3]}")
# N registers, lists the relays, selects R and asks it for the mapping port:
# the soak starts once a request through the mapping is answered.
mapped=""
for _ in $(seq 450); do curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$MAP/" && { mapped=1; break; }; sleep 0.2; done
[ -n "$mapped" ] || { echo "the mapping never answered; N's log:"; tail -20 "$WORK"/n/log/* 2>/dev/null; exit 1; }

rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" | wc -l; }
threads() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }
count() { { cat "$WORK"/$1 2>/dev/null || true; } | wc -l; }  # lines in the files named by the pattern
sample() {  # label: prints a line; N's resident size in SAMPLE_RSS
  SAMPLE_RSS=$(rss "$N_PID")
  printf '%6s s  N: rss %7s KiB fds %4s threads %3s | R: rss %7s KiB fds %4s threads %3s | done %6s errors %s\n' "$1" \
    "$SAMPLE_RSS" "$(fds "$N_PID")" "$(threads "$N_PID")" "$(rss "$R_PID")" "$(fds "$R_PID")" "$(threads "$R_PID")" \
    "$(count "ok.*")" "$(count "err.*")"
}

END=$(( $(date +%s) + DURATION ))
C="http://127.0.0.1:$NWEB"
DAV="http://127.0.0.1:$NDAV"
AUTH=(-u "$USER_NAME:$USER_PASS")
# One kind of load, in a loop until the deadline; each round notes a line in
# ok.<kind> or, when a request of it failed, in err.<kind>.
load() {  # kind command...
  local kind=$1; shift
  ( while [ "$(date +%s)" -lt "$END" ]; do
      if "$@" >/dev/null 2>&1; then echo . >>"$WORK/ok.$kind"; else echo x >>"$WORK/err.$kind"; fi
    done ) & LOADS+=($!)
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
# administrator); the answer is the login page again, which counts as done.
wrong()    { ok --interface 127.0.0.2 -d "username=$USER_NAME&password=wrong$RANDOM" "$C/login"; }

echo "soak: ${DURATION}s of load, ${CLIENTS} clients per kind, allocator $ALLOC; every ${INTERVAL}s;" \
  "cores ${CPUS:-all $(nproc)}; load average $(cut -d' ' -f1-3 /proc/loadavg)"
sample 0
START_N=$(rss "$N_PID"); START_R=$(rss "$R_PID")
START_NF=$(fds "$N_PID"); START_NT=$(threads "$N_PID"); START_RF=$(fds "$R_PID"); START_RT=$(threads "$R_PID")
KINDS=(console download upload webdav proxies mapping wrong)
for _ in $(seq "$CLIENTS"); do
  for k in "${KINDS[@]}"; do load "$k" "$k"; done
done
T0=$(date +%s); PEAK_N=0; LEVEL_N=(); LEVEL_T=()
while [ "$(date +%s)" -lt "$END" ]; do
  sleep "$INTERVAL"
  now=$(date +%s); t=$(( now - T0 ))
  sample "$t"
  # A sample at or past the deadline sees the load winding down: printed,
  # but no part of the level.
  [ "$now" -lt "$END" ] || break
  r=$SAMPLE_RSS; LEVEL_N+=("$r"); LEVEL_T+=("$t"); [ "$r" -gt "$PEAK_N" ] && PEAK_N=$r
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
# The level: the last third of the samples under load. It was reached at
# the first sample at 90% of it or more; the samples from then on give the
# band the load keeps it in (a burst of transfers shows as one high sample,
# returned within the heap's next look).
n=${#LEVEL_N[@]}; third=$(( n / 3 )); [ "$third" -lt 1 ] && third=1
LEVEL=$(printf '%s\n' "${LEVEL_N[@]: -$third}" | median)
FIRST=$(printf '%s\n' "${LEVEL_N[@]:0:$third}" | median)
SETTLED="-"; BAND="-"
for ((i=0; i<n; i++)); do
  awk -v r="${LEVEL_N[$i]}" -v l="$LEVEL" 'BEGIN { exit !(r >= 0.9 * l) }' || continue
  SETTLED=${LEVEL_T[$i]}; BAND=$(spread "${LEVEL_N[@]:$i}"); break
done
echo "node N: start $START_N KiB, first third of the load $FIRST KiB, last third $LEVEL KiB (90% of it at ${SETTLED} s, then min/median/max $BAND KiB), peak $PEAK_N KiB, end of load $END_N KiB, ${AFTER}s after $AFTER_N KiB"
awk -v s="$START_N" -v f="$FIRST" -v l="$LEVEL" -v a="$AFTER_N" 'BEGIN {
  printf "  last/first third %.2f (levels off near 1), after/start %.2f (goal <= 2)\n", l / f, a / s }'
echo "  descriptors $START_NF -> $(fds "$N_PID"), threads $START_NT -> $(threads "$N_PID") after the load"
# The action log keeps every login failure, upload and download of the load
# (in memory too, up to its 100,000 entries, for its retention days): live
# memory that grows with the work done, beside what the heap holds free.
ACTION_LOG="$WORK/n/conf/userlog.data"
if [ -f "$ACTION_LOG" ]; then
  echo "  action log of N: $(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))))' "$ACTION_LOG") entries," \
    "$(( $(stat -c %s "$ACTION_LOG") / 1024 )) KiB on disk"
fi
echo "relay R: start $START_R KiB, end of load $END_R KiB, ${AFTER}s after $AFTER_R KiB;" \
  "descriptors $START_RF -> $(fds "$R_PID"), threads $START_RT -> $(threads "$R_PID")"
failed=0
line="requests done/failed:"
for k in "${KINDS[@]}"; do
  d=$(count "ok.$k"); e=$(count "err.$k")
  line+=" $k=$d/$e"
  { [ "$e" -gt 0 ] || [ "$d" -eq 0 ]; } && failed=1
done
echo "$line"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$failed" = 1 ]; then
  echo "FAILED: a kind of load failed or did nothing; these figures are no soak" >&2
  exit 1
fi
