#!/usr/bin/env bash
# The proxies side by side in one run: bulk throughput directly on loopback,
# through a socat relay, through a CONNECT tunnel and through SOCKS5; new
# connections per second; plain requests per second through the HTTP proxy.
# Usage: bench/proxy.sh [release build dir]   (bench_proxy must be built)
set -euo pipefail
BUILD="${1:-build-release}"
BENCH="$BUILD/bench/bench_proxy"
MIB="${MIB:-1024}"
SECS="${SECS:-3}"
[ -x "$BENCH" ] || { echo "build bench_proxy in $BUILD first"; exit 1; }
command -v socat >/dev/null || apt-get install -y -qq socat
SINK=25301; SOCAT=25302
socat TCP-LISTEN:$SOCAT,fork,reuseaddr,bind=127.0.0.1 TCP:127.0.0.1:$SINK & SOCAT_PID=$!
trap 'kill $SOCAT_PID 2>/dev/null || true' EXIT
for i in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/$SOCAT) 2>/dev/null && break; sleep 0.1; done
"$BENCH" $SINK $SOCAT "$MIB" "$SECS"
