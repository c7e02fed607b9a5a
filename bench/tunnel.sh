#!/usr/bin/env bash
# Port-mapping throughput and footprint, side by side in one run: iperf3
# direct on loopback, through a mapping (encryption on, gzip off; server and
# client in one process), through a two-hop socat relay (256 KiB buffers) and
# through `ssh -L` with the cipher named below; one core's
# `openssl speed -evp aes-128-cbc` as the cipher's own rate; new connections
# per second (CPS_CONNS at once, against an echo target that serves every
# connection from one epoll thread, so its own cost per connection stays
# small beside the paths measured) through the mapping,
# ssh -L and direct, and what one costs the mapping process (context
# switches, system calls, CPU time), and ssh and sshd together; the same for
# the floor relay of bench_conn_rate (the TCP steps of a mapping with a work
# connection per user connection and nothing else: what the kernel alone
# costs such a design on these cores); resident memory with 2,000 idle
# connections. Then the same new connections through the real path of three
# norvane-service processes (a relay directory, a tunnel server R registered
# there and a node N that selects R and maps the echo target; R and N on
# CORES) next to ssh -L, round by round, with what one connection costs R
# and N together beside what it costs ssh and sshd.
# Every figure is min/median/max of ROUNDS rounds; ratios are of medians.
# Usage: bench/tunnel.sh [release build dir]   (bench_tunnel_relay must be built there)
#   BEFORE=<another bench_tunnel_relay>  measures an earlier build too, in the same run
#   ROUNDS (3), SECS (5 per iperf3 run), SSH_CIPHER (aes128-gcm@openssh.com)
#   CPS_ROUNDS (7), CPS_SECS (3 per run), CPS_CONNS (4 at once)
#   CORES (2,3: the mapping, ssh and sshd), CLIENT_CORES (4,5: client and target)
#   CPS_ONLY=1 skips the throughput rounds
#   THREE_ONLY=1 skips everything but the three-process rounds and ssh -L
#   THREE=0 leaves the three-process path out (it needs norvane-service in the
#     build dir; BEFORE_SERVICE=<another norvane-service> runs its R and N too)
#   ECHO_TARGET=echo-threads: a target with a thread per connection instead
#     (what runs before the paths dominates the rates, and their ratios shrink)
# perf (linux-perf) is installed for profiling by hand, e.g.
#   perf record -g -p <bench_tunnel_relay pid> -- sleep 5
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/lib.sh"
source "$HERE/tunnel_peers.sh"
BUILD="${1:-build-rel}"
RELAY="$BUILD/bench/bench_tunnel_relay"
RATE="$BUILD/bench/bench_conn_rate"
BEFORE="${BEFORE:-}"
ROUNDS="${ROUNDS:-3}"
SECS="${SECS:-5}"
CPS_ROUNDS="${CPS_ROUNDS:-7}"; CPS_SECS="${CPS_SECS:-3}"; CPS_CONNS="${CPS_CONNS:-4}"
CORES="${CORES:-2,3}"; CLIENT_CORES="${CLIENT_CORES:-4,5}"
[ -x "$RELAY" ] && [ -x "$RATE" ] || { echo "build bench_tunnel_relay and bench_conn_rate in $BUILD first"; exit 1; }
SERVICE="$BUILD/norvane-service"; BEFORE_SERVICE="${BEFORE_SERVICE:-}"
THREE_ONLY="${THREE_ONLY:-0}"; THREE="${THREE:-1}"; [ "$THREE_ONLY" = 1 ] && THREE=1 && CPS_ONLY=1
[ "$THREE" = 1 ] && { [ -x "$SERVICE" ] || { echo "no $SERVICE: the three-process path is left out" >&2; THREE=0; }; }
command -v iperf3 >/dev/null && command -v socat >/dev/null && command -v perf >/dev/null ||
  apt-get install -y -qq iperf3 socat linux-perf
WORK=$(mktemp -d /tmp/nv-tunbench-XXXXXX)
PIDS=()
SVCS=()  # the unshare of each norvane-service copy: it ignores SIGTERM, its service does not
# Stops what this run started, last first (the ssh client before its sshd).
cleanup() {
  for s in "${SVCS[@]}"; do kill $(pgrep -P "$s") 2>/dev/null || true; done
  for ((i=${#PIDS[@]}-1; i>=0; i--)); do kill "${PIDS[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
T=25201; CTL=25202; MAP=25203; H1=25204; H2=25205; SSHP=25206; SSHL=25207; ECHO=25208; EMAP=25209; ECTL=25210
BCTL=25211; BMAP=25212; SSHP2=25213; SSHE=25214; BECTL=25215; BEMAP=25216; FLOOR=25217
DIRP=25220; DWEB=25221; R3CTL=25222; R3WEB=25223; N3WEB=25224; M3=25225; BR3CTL=25226; BR3WEB=25227; BN3WEB=25228; BM3=25229

iperf3 -s -p $T -D --pidfile "$WORK/iperf.pid"; wait_tcp $T; PIDS+=("$(cat "$WORK/iperf.pid")")
relay() {  # binary control-port mapping-port target-port
  "$1" "$2" "$3" "$4" > "$WORK/relay-$2.out" & PIDS+=($!)
  for _ in $(seq 100); do grep -q ready "$WORK/relay-$2.out" && return 0; sleep 0.1; done
  echo "relay $1 never got ready"; exit 1
}
SSH_OK=0
if [ "$THREE_ONLY" != 1 ]; then
relay "$RELAY" $CTL $MAP $T
[ -n "$BEFORE" ] && relay "$BEFORE" $BCTL $BMAP $T
socat -b262144 TCP-LISTEN:$H2,fork,reuseaddr TCP:127.0.0.1:$T & PIDS+=($!)
socat -b262144 TCP-LISTEN:$H1,fork,reuseaddr TCP:127.0.0.1:$H2 & PIDS+=($!)
wait_tcp $H1
ssh_forward $SSHP $SSHL $T
fi

rate() { iperf3_rate "$1" "${2:-}"; }
aes() { openssl speed -evp aes-128-cbc -seconds 2 2>/dev/null | awk '/^AES-128-CBC|^aes-128-cbc/ {v=$NF} END {sub("k","",v); printf "%.0f\n", v/1000}'; }

declare -A R  # R[name] = the figures of the rounds, one a line
add() { [ -n "$2" ] && R[$1]+="$2"$'\n' || true; }  # a failed run adds nothing
for round in $(seq "$ROUNDS"); do
  [ "${CPS_ONLY:-0}" = 1 ] && break
  add aes "$(aes)"
  for p in 1 4; do
    P=""; [ $p = 4 ] && P="-P 4"
    add direct$p "$(rate $T "$P")"
    add map$p "$(rate $MAP "$P")"
    [ -n "$BEFORE" ] && add before$p "$(rate $BMAP "$P")"
    add socat$p "$(rate $H1 "$P")"
    [ "$SSH_OK" = 1 ] && add ssh$p "$(rate $SSHL "$P")"
  done
  echo "round $round done" >&2
done

# New connections per second, CPS_CONNS at once (connect, one byte each way,
# close), against an echo target: the mapping and ssh -L in alternating
# rounds, both pinned to CORES, the client and the target on CLIENT_CORES;
# the ratio is taken round by round. Then idle memory against the same target.
taskset -c "$CLIENT_CORES" "$RATE" "${ECHO_TARGET:-echo}" $ECHO > "$WORK/echo.out" & PIDS+=($!)
for _ in $(seq 100); do grep -q ready "$WORK/echo.out" 2>/dev/null && break; sleep 0.1; done
echo_relay() {  # binary control-port mapping-port; the last one's pid in RPID
  taskset -c "$CORES" "$1" "$2" "$3" $ECHO > "$WORK/relay-echo-$2.out" & RPID=$!; PIDS+=($RPID)
  for _ in $(seq 100); do grep -q ready "$WORK/relay-echo-$2.out" && break; sleep 0.1; done
}
if [ "$THREE_ONLY" != 1 ]; then
[ -n "$BEFORE" ] && echo_relay "$BEFORE" $BECTL $BEMAP && BRPID=$RPID
echo_relay "$RELAY" $ECTL $EMAP
taskset -c "$CORES" "$RATE" floor $FLOOR $ECHO > "$WORK/floor.out" & FLOOR_PID=$!; PIDS+=($FLOOR_PID)
for _ in $(seq 100); do grep -q ready "$WORK/floor.out" 2>/dev/null && break; sleep 0.1; done
fi
SSH_ECHO_OK=0
SAVED_OK=$SSH_OK; PIN="taskset -c $CORES" ssh_forward $SSHP2 $SSHE $ECHO; SSH_ECHO_OK=$SSH_OK; SSH_OK=$SAVED_OK
SSH_CLIENT_PID=${PIDS[-1]}; SSHD_PID=${PIDS[-2]}  # as ssh_forward started them
[ "$SSH_ECHO_OK" = 1 ] || echo "ssh -L to the echo target failed: left out" >&2
cps() { taskset -c "$CLIENT_CORES" "$RATE" rate "$1" "$CPS_CONNS" "$CPS_SECS"; }

# The three-process path: each copy in a PID namespace of its own (two
# copies on one machine would stop each other), R and N pinned to CORES.
svc_start() {  # name web-port config-json binary; the unshare pid in SPID
  mkdir -p "$WORK/$1/conf"
  cp "$4" "$WORK/$1/norvane-service"
  python3 - "$2" "$3" $DIRP > "$WORK/$1/conf/norvane.cfg" <<'PY'
import json, sys
web, extra, d = int(sys.argv[1]), json.loads(sys.argv[2]), int(sys.argv[3])
cfg = {"admin": {"webPort": web, "DCIpAddr": "127.0.0.1", "DCPort": str(d), "DCToken": "benchdirtok12"},
       "log": {"ouput": "console", "level": "error"},
       "proxy": {"switch": False}, "socks5": {"switch": False}, "dav": {"flag": False},
       "BRServer": {"port": d + 1000, "status": False}, "p2pServer": {"serverStatus": False}}
cfg.update(extra)
print(json.dumps(cfg))
PY
  (cd "$WORK/$1" && exec taskset -c "${5:-$CORES}" unshare --pid --fork --kill-child --mount-proc ./norvane-service      > out.txt 2>&1) & SPID=$!; PIDS+=($SPID); SVCS+=($SPID)
}
three() {  # tag control-port R-web N-web mapping-port binary; R's and N's pids in R3PID and N3PID
  svc_start r$1 $3 "{\"nvs\": {\"name\": \"R$1\", \"ip\": \"127.0.0.1\", \"port\": $2, \"token\": \"benchtok\", \"switch\": true, \"global\": \"on\"}}" "$6"
  R3PID=$(svc_pid $SPID)
  wait_tcp $2 600 || { echo "R$1 never listened" >&2; return 1; }
  svc_start n$1 $4 "{\"nvs\": {\"name\": \"N$1\", \"ip\": \"127.0.0.1\", \"port\": $(($2 + 100)), \"switch\": false},
 \"target\": {\"name\": \"R$1\"},
 \"map\": [{\"name\": \"echo\", \"protocol\": \"tcp\", \"targetIP\": \"127.0.0.1\", \"targetPort\": $ECHO, \"mappingPort\": $5, \"startStatus\": true, \"result\": \"\"}]}" "$6"
  N3PID=$(svc_pid $SPID)
  wait_tcp $5 600 || { echo "the mapping through R$1 never listened" >&2; return 1; }
}
if [ "$THREE" = 1 ]; then
  svc_start d $DWEB "{\"BRServer\": {\"port\": $DIRP, \"status\": true, \"token\": \"benchdirtok12\"}}" "$SERVICE" "$CLIENT_CORES"
  wait_tcp $DIRP 600 || { echo "the directory never listened" >&2; exit 1; }
  three bench $R3CTL $R3WEB $N3WEB $M3 "$SERVICE" || exit 1
  R3=$R3PID; N3=$N3PID
  if [ -n "$BEFORE_SERVICE" ]; then three before $BR3CTL $BR3WEB $BN3WEB $BM3 "$BEFORE_SERVICE" || exit 1; BR3=$R3PID; BN3=$N3PID; fi
  cps $M3 >/dev/null  # warm-up
fi

[ "$THREE_ONLY" != 1 ] && cps $EMAP >/dev/null; [ "$SSH_ECHO_OK" = 1 ] && cps $SSHE >/dev/null  # warm-up
CPS_LOAD="$(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$CPS_ROUNDS"); do
  [ "$THREE_ONLY" = 1 ] && break
  m=$(cps $EMAP); add cpsmap "$m"
  add cpsdirect "$(cps $ECHO)"
  f=$(cps $FLOOR); add cpsfloor "$f"
  [ -n "$BEFORE" ] && add cpsbefore "$(cps $BEMAP)"
  if [ "$SSH_ECHO_OK" = 1 ]; then
    s=$(cps $SSHE); add cpsssh "$s"
    [ -n "$m" ] && [ -n "$s" ] && add cpsratio "$(ratio "$m" "$s")"
    [ -n "$f" ] && [ -n "$s" ] && add cpsfloorratio "$(ratio "$f" "$s")"
  fi
done
CPS_LOAD="$CPS_LOAD -> $(cut -d' ' -f1-3 /proc/loadavg)"
THREE_LOAD="$(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$CPS_ROUNDS"); do
  [ "$THREE" = 1 ] || break
  m=$(cps $M3); add cps3 "$m"
  [ -n "$BEFORE_SERVICE" ] && { b=$(cps $BM3); add cps3before "$b"; [ -n "$m" ] && [ -n "$b" ] && add cps3after "$(ratio "$m" "$b")"; }
  if [ "$SSH_ECHO_OK" = 1 ]; then
    s=$(cps $SSHE); add cps3ssh "$s"
    [ -n "$m" ] && [ -n "$s" ] && add cps3ratio "$(ratio "$m" "$s")"
  fi
  echo "three-process round $round: mapping $m, ssh -L ${s:-}, load $(cut -d' ' -f1 /proc/loadavg)" >&2
done
THREE_LOAD="$THREE_LOAD -> $(cut -d' ' -f1-3 /proc/loadavg)"
# What one new connection costs the mapping process, from perf stat over
# one more run: context switches (a thread that waits or is handed work
# sleeps and wakes), system calls and CPU time.
descendants() { local c; for c in $(pgrep -P "$1"); do echo "$c"; descendants "$c"; done; }
per_conn() {  # pids (comma-separated) port
  perf stat -e context-switches,raw_syscalls:sys_enter,task-clock -x, -o "$WORK/stat.txt" -p "$1" \
    -- sleep $((CPS_SECS + 1)) 2>/dev/null &
  local ps=$! r
  sleep 0.3
  r=$(cps "$2")
  wait $ps || true
  python3 - "$WORK/stat.txt" "${r:-0}" "$CPS_SECS" <<'PY'
import sys
v = {}
for line in open(sys.argv[1]):
    f = line.strip().split(",")
    if len(f) > 2 and f[0] and f[0][0].isdigit():
        v[f[2]] = float(f[0])
n = float(sys.argv[2]) * float(sys.argv[3])
if n and "context-switches" in v:
    print("%.1f context switches, %.0f system calls, %.0f us CPU" %
          (v["context-switches"] / n, v.get("raw_syscalls:sys_enter", 0) / n, v.get("task-clock", 0) * 1000 / n))
else:
    print("-")
PY
}
PERCONN=""; BPERCONN=""; SPERCONN=""; FPERCONN=""; P3=""; BP3=""
if command -v perf >/dev/null; then
  if [ "$THREE_ONLY" != 1 ]; then
    PERCONN=$(per_conn "$RPID" $EMAP)
    FPERCONN=$(per_conn "$FLOOR_PID" $FLOOR)
    [ -n "$BEFORE" ] && BPERCONN=$(per_conn "$BRPID" $BEMAP)
  fi
  if [ "$THREE" = 1 ]; then
    P3=$(per_conn "$R3,$N3" $M3)
    [ -n "$BEFORE_SERVICE" ] && BP3=$(per_conn "$BR3,$BN3" $BM3)
  fi
  # ssh -L: the client, sshd and the session processes it forked for the forward.
  if [ "$SSH_ECHO_OK" = 1 ]; then
    SPERCONN=$(per_conn "$(echo "$SSH_CLIENT_PID" "$SSHD_PID" $(descendants "$SSHD_PID") | tr ' ' ',')" $SSHE)
  fi
fi
RSS0=0; RSS=0
[ "$THREE_ONLY" != 1 ] && read RSS0 RSS <<<"$(python3 - $EMAP $RPID <<'PY'
import socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
def rss():
    for l in open(f"/proc/{pid}/status"):
        if l.startswith("VmRSS"): return int(l.split()[1]) // 1024
base = rss(); conns = []
for i in range(2000):
    c = socket.create_connection(("127.0.0.1", port)); c.sendall(b"x"); c.recv(1); conns.append(c)
time.sleep(1)
print("%d %d" % (base, rss()))
PY
)"

fig() { [ -n "${R[$1]:-}" ] && spread ${R[$1]} || echo "-"; }
med() { [ -n "${R[$1]:-}" ] && printf '%s' "${R[$1]}" | median || echo 0; }
if [ "$THREE" = 1 ]; then
  echo "new connections per second through three processes (directory, relay R, node N; R and N on cores $CORES), $CPS_CONNS at once, $CPS_ROUNDS rounds (load $THREE_LOAD):"
  echo "  mapping $(fig cps3) | ssh -L $(fig cps3ssh)"
  echo "  mapping/ssh -L round by round: $(fig cps3ratio) (goal >= 1.2)"
  [ -n "$BEFORE_SERVICE" ] && echo "  before $(fig cps3before)   (after/before round by round $(fig cps3after))"
  [ -n "$P3" ] && echo "  per connection, R and N together: $P3"
  [ -n "$BP3" ] && echo "  per connection, before's R and N:  $BP3"
  [ -n "$SPERCONN" ] && echo "  per connection, ssh -L (ssh and sshd): $SPERCONN"
fi
[ "$THREE_ONLY" = 1 ] && exit 0
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $ROUNDS rounds, min/median/max; ratios of medians, higher is better for the mapping"
echo "openssl speed -evp aes-128-cbc (one core): $(fig aes) MB/s"
for p in 1 4; do
  label="single stream"; [ $p = 4 ] && label="4 streams (-P 4)"
  echo "$label:"
  echo "  direct loopback      $(fig direct$p) MB/s"
  echo "  mapping              $(fig map$p) MB/s   ($(ratio "$(med map$p)" "$(med direct$p)") of direct)"
  [ -n "$BEFORE" ] && echo "  mapping, before      $(fig before$p) MB/s   (after/before $(ratio "$(med map$p)" "$(med before$p)"))"
  echo "  socat 2-hop (256 KiB) $(fig socat$p) MB/s   (mapping/socat $(ratio "$(med map$p)" "$(med socat$p)"))"
  if [ "$SSH_OK" = 1 ]; then
    echo "  ssh -L $SSH_CIPHER $(fig ssh$p) MB/s   (mapping/ssh $(ratio "$(med map$p)" "$(med ssh$p)"))"
  fi
done
echo "single stream mapping / one core's AES-128-CBC: $(ratio "$(med map1)" "$(med aes)") (goal >= 0.80)"
[ "$SSH_OK" = 1 ] && echo "single stream mapping / ssh -L: $(ratio "$(med map1)" "$(med ssh1)") (goal >= 1.50)"
echo "4 streams / single stream through the mapping: $(ratio "$(med map4)" "$(med map1)")"
echo "new connections per second, $CPS_CONNS at once, 1 byte each way, $CPS_ROUNDS rounds on cores $CORES (load $CPS_LOAD; higher is better):"
echo "  direct $(fig cpsdirect) | mapping $(fig cpsmap) | ssh -L $(fig cpsssh) | floor relay $(fig cpsfloor)"
[ -n "$BEFORE" ] && echo "  mapping, before $(fig cpsbefore)   (after/before $(ratio "$(med cpsmap)" "$(med cpsbefore)"))"
echo "  mapping/ssh -L round by round: $(fig cpsratio) (goal >= 1.50)"
echo "  floor relay/ssh -L round by round: $(fig cpsfloorratio) (the most a mapping with a work connection per user connection could reach)"
[ -n "$PERCONN" ] && echo "  per connection, mapping process: $PERCONN"
[ -n "$BPERCONN" ] && echo "  per connection, before:          $BPERCONN"
[ -n "$SPERCONN" ] && echo "  per connection, ssh -L (ssh and sshd): $SPERCONN"
[ -n "$FPERCONN" ] && echo "  per connection, floor relay (three TCP connections, nothing else): $FPERCONN"
echo "resident memory of server+client: $RSS0 MiB idle, $RSS MiB with 2000 idle connections ($(python3 -c "print('%.1f' % (($RSS-$RSS0)*1024/2000))") KiB each; lower is better)"
