#!/usr/bin/env bash
# The proxies side by side in one run: bulk throughput directly on loopback,
# through a socat relay, through the byte relay alone (splice and buffer
# paths), through a CONNECT tunnel and through SOCKS5, next to tinyproxy's
# CONNECT and dante's SOCKS5; new connections per second next to microsocks;
# plain requests per second through the HTTP proxy, and with wrk
# (absolute-URI requests) next to tinyproxy. Every figure ROUNDS times
# (default 5) as min/median/max, the paths taking turns within a round.
# Usage: bench/proxy.sh [release build dir]   (bench_proxy must be built)
# PROFILE=CONNECT (or "connects SOCKS5", ...) runs one path only, for perf.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/lib.sh"
BUILD="${1:-build-release}"
BENCH="$BUILD/bench/bench_proxy"
MIB="${MIB:-1024}"
SECS="${SECS:-3}"
[ -x "$BENCH" ] || { echo "build bench_proxy in $BUILD first"; exit 1; }
# The peers, from Debian (no service is started by the install).
need=()
for pair in socat:socat tinyproxy:tinyproxy danted:dante-server microsocks:microsocks wrk:wrk; do
  command -v "${pair%%:*}" >/dev/null || [ -x "/usr/sbin/${pair%%:*}" ] || need+=("${pair##*:}")
done
if [ "${#need[@]}" -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

WORK="$(mktemp -d "${TMPDIR:-/tmp}/nv-proxy-bench-XXXXXX")"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

SINK=25301; SOCAT=25302; TINY=25303; DANTE=25304; MICRO=25305
socat TCP-LISTEN:$SOCAT,fork,reuseaddr,bind=127.0.0.1 TCP:127.0.0.1:$SINK & PIDS+=($!)

cat >"$WORK/tinyproxy.conf" <<CONF
User nobody
Group nogroup
Port $TINY
Listen 127.0.0.1
Timeout 600
MaxClients 1024
LogLevel Critical
DisableViaHeader Yes
Allow 127.0.0.1
CONF
tinyproxy -d -c "$WORK/tinyproxy.conf" >/dev/null 2>&1 & PIDS+=($!)

dante_config "$DANTE" >"$WORK/danted.conf"
/usr/sbin/danted -f "$WORK/danted.conf" -N 2 >/dev/null 2>&1 & PIDS+=($!)

microsocks -i 127.0.0.1 -p $MICRO >/dev/null 2>&1 & PIDS+=($!)

# Each listens before the run starts.
for port in $SOCAT $TINY $DANTE $MICRO; do
  for i in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
done
TINYPROXY_PORT=$TINY DANTE_PORT=$DANTE MICROSOCKS_PORT=$MICRO WRK_SCRIPT="$HERE/proxy_wrk.lua" \
  "$BENCH" $SINK $SOCAT "$MIB" "$SECS"
