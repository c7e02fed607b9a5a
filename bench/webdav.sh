#!/usr/bin/env bash
# WebDAV engine against nginx on loopback, run by hand:
#   bench/webdav.sh [path/to/webdav_harness]   (default build/tests/davserver/webdav_harness;
#                                               build it as Release for figures worth quoting)
# 1. GET of a 1 GiB file: throughput next to nginx serving the same file.
# 2. PUT of a 1 GiB file: throughput next to nginx's WebDAV module (dav_methods PUT).
# 3. PROPFIND Depth 1 (allprop) of a folder of 10,000 files, next to nginx's
#    WebDAV extension module (Debian: libnginx-mod-http-dav-ext), which answers
#    PROPFIND for the same folder.
# Ratios are norvane/nginx: for throughput higher is better, for times lower.
# Environment: BENCH_DIR (work folder; default a new folder under /tmp),
# RUNS (default 5), SIZE_MB (default 1024), FILES (default 10000).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${1:-$ROOT/build/tests/davserver/webdav_harness}"
RUNS="${RUNS:-5}"
SIZE_MB="${SIZE_MB:-1024}"
FILES="${FILES:-10000}"
WORK="${BENCH_DIR:-$(mktemp -d /tmp/nv-bench-webdav-XXXXXX)}"
mkdir -p "$WORK"
[ -x "$BIN" ] || { echo "no harness at $BIN (build the target webdav_harness first)"; exit 1; }
for tool in nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
done
DAV_EXT=/usr/lib/nginx/modules/ngx_http_dav_ext_module.so
[ -f "$DAV_EXT" ] || { echo "nginx's PROPFIND module is missing: apt-get install libnginx-mod-http-dav-ext"; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

DAV_PID=""; NGINX_PID=""
cleanup() {
  [ -n "$DAV_PID" ] && kill "$DAV_PID" 2>/dev/null && wait "$DAV_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  [ -z "${BENCH_DIR:-}" ] && rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/data/many" "$WORK/nginx/logs" "$WORK/src"
# nginx's workers run as an unprivileged user: they must read and write here.
chmod 0755 "$WORK"; chmod 0777 "$WORK/data" "$WORK/data/many"
PORT=$(free_port)
"$BIN" "$WORK/data" "$PORT" >"$WORK/harness.out" 2>&1 &
DAV_PID=$!
NPORT=$(free_port)
cat >"$WORK/nginx/nginx.conf" <<CFG
load_module $DAV_EXT;
daemon off; worker_processes 1; pid $WORK/nginx/nginx.pid; error_log $WORK/nginx/logs/error.log;
events { worker_connections 64; }
http { access_log off; sendfile on; tcp_nopush on; client_max_body_size 0;
  client_body_temp_path $WORK/data/.nginx-body; proxy_temp_path $WORK/nginx/proxy; fastcgi_temp_path $WORK/nginx/fcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi; scgi_temp_path $WORK/nginx/scgi;
  server { listen 127.0.0.1:$NPORT; root $WORK/data; dav_methods PUT DELETE MKCOL COPY MOVE;
    dav_ext_methods PROPFIND OPTIONS; } }
CFG
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/" && curl -s -o /dev/null "http://127.0.0.1:$NPORT/" && break
  sleep 0.1
done

ratio_line() {  # label unit norvane nginx
  awk -v l="$1" -v u="$2" -v a="$3" -v b="$4" 'BEGIN {
    printf "%-10s norvane %9.1f %s   nginx %9.1f %s   ratio norvane/nginx %.2f\n", l, a, u, b, u, a / b }'
}

echo "== GET and PUT of a ${SIZE_MB} MiB file (median of $RUNS, MiB/s)"
head -c $((SIZE_MB << 20)) /dev/urandom >"$WORK/src/big.bin"
cp "$WORK/src/big.bin" "$WORK/data/big.bin"
curl -s -o /dev/null "http://127.0.0.1:$PORT/big.bin"; curl -s -o /dev/null "http://127.0.0.1:$NPORT/big.bin"
get_a=(); get_b=(); put_a=(); put_b=()
for url in "http://127.0.0.1:$PORT/big.bin" "http://127.0.0.1:$NPORT/big.bin"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' "$url")
  [ "$code" = 200 ] || { echo "GET $url answered $code"; exit 1; }
done
for _ in $(seq "$RUNS"); do
  get_a+=("$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$PORT/big.bin")")
  get_b+=("$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$NPORT/big.bin")")
  put_a+=("$(curl -s -o /dev/null -w '%{time_total}' -T "$WORK/src/big.bin" "http://127.0.0.1:$PORT/up.bin")")
  put_b+=("$(curl -s -o /dev/null -w '%{time_total}' -T "$WORK/src/big.bin" "http://127.0.0.1:$NPORT/up.bin")")
done
cmp -s "$WORK/src/big.bin" "$WORK/data/up.bin" || { echo "PUT stored something else"; exit 1; }
code=$(curl -s -o /dev/null -w '%{http_code}' -T "$WORK/src/big.bin" "http://127.0.0.1:$NPORT/up2.bin")
[ "$code" = 201 ] || { echo "nginx PUT answered $code"; exit 1; }
m() { printf '%s\n' "$@" | median; }
ratio_line GET MiB/s "$(awk -v s="$SIZE_MB" -v t="$(m "${get_a[@]}")" 'BEGIN{print s/t}')" \
  "$(awk -v s="$SIZE_MB" -v t="$(m "${get_b[@]}")" 'BEGIN{print s/t}')"
ratio_line PUT MiB/s "$(awk -v s="$SIZE_MB" -v t="$(m "${put_a[@]}")" 'BEGIN{print s/t}')" \
  "$(awk -v s="$SIZE_MB" -v t="$(m "${put_b[@]}")" 'BEGIN{print s/t}')"
rm -f "$WORK/src/big.bin" "$WORK/data/big.bin" "$WORK/data/up.bin" "$WORK/data/up2.bin"

echo "== listing of a folder of $FILES files (median of $RUNS, ms)"
(cd "$WORK/data/many" && seq -f 'file%05g.txt' "$FILES" | xargs touch)
PROPFIND_BODY='<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'
a=(); b=()
for _ in $(seq "$RUNS"); do
  a+=("$(curl -s -o /dev/null -w '%{time_total}' -X PROPFIND -H 'Depth: 1' -H 'Content-Type: application/xml' \
        --data-binary "$PROPFIND_BODY" "http://127.0.0.1:$PORT/many/")")
  b+=("$(curl -s -o /dev/null -w '%{time_total}' -X PROPFIND -H 'Depth: 1' -H 'Content-Type: application/xml' \
        --data-binary "$PROPFIND_BODY" "http://127.0.0.1:$NPORT/many/")")
done
count_responses() {  # url: the responses of a PROPFIND Depth 1, whatever the prefix
  curl -s -X PROPFIND -H 'Depth: 1' -H 'Content-Type: application/xml' --data-binary "$PROPFIND_BODY" "$1" |
    grep -o '<[A-Za-z]*:response[ >]' | wc -l
}
entries=$(count_responses "http://127.0.0.1:$PORT/many/")
[ "$entries" -eq $((FILES + 1)) ] || { echo "PROPFIND listed $entries responses"; exit 1; }
entries=$(count_responses "http://127.0.0.1:$NPORT/many/")
[ "$entries" -eq $((FILES + 1)) ] || { echo "nginx's PROPFIND listed $entries responses"; exit 1; }
ratio_line PROPFIND ms "$(m "${a[@]}" | awk '{print $1 * 1000}')" "$(m "${b[@]}" | awk '{print $1 * 1000}')"
echo "(a time ratio above 1 means norvane is slower)"
