#!/usr/bin/env bash
# File-manager read side, run by hand:
#   bench/filemgr.sh [path/to/norvane-service]   (default build/norvane-service)
# 1. Download throughput of a 1 GiB file (download-file) next to nginx serving
#    the same file on loopback; the ratio norvane/nginx (goal >= 0.9).
# 2. Listing time of a folder of 10,000 files (file-management/api, all rows
#    and the first page).
# 3. Thumbnails per second of a 12-megapixel JPEG (get-thumbnail, width 100)
#    next to vipsthumbnail making the same thumbnails in one process.
# Environment: BENCH_DIR (work folder; default a new folder under /tmp),
# RUNS (default 5), SIZE_MB (default 1024), THUMBS (default 40).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${1:-$ROOT/build/norvane-service}"
RUNS="${RUNS:-5}"
SIZE_MB="${SIZE_MB:-1024}"
THUMBS="${THUMBS:-40}"
WORK="${BENCH_DIR:-$(mktemp -d /tmp/nv-bench-filemgr-XXXXXX)}"
mkdir -p "$WORK"
chmod 755 "$WORK"   # nginx's workers read the files as an unprivileged user
[ -x "$BIN" ] || { echo "no binary at $BIN (build it first)"; exit 1; }
# nginx comes from Debian when missing.
(source "$ROOT/scripts/common.sh" && install_apt "${BENCH_APT_PACKAGES[@]}") || echo "(could not install nginx)"
for tool in nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
enc() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }

SVC_PID=""; NGINX_PID=""
cleanup() {
  # unshare outlives a plain TERM; its KILL takes the service with it.
  [ -n "$SVC_PID" ] && kill -9 "$SVC_PID" 2>/dev/null && wait "$SVC_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  [ -z "${BENCH_DIR:-}" ] && rm -rf "$WORK"
}
trap cleanup EXIT

# The service, logged in through the loopback login (root "/").
mkdir -p "$WORK/svc/conf" "$WORK/data/many" "$WORK/pics"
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
(cd "$WORK/svc" && exec "${NS[@]}" ./norvane-service >"$WORK/svc/out.txt" 2>&1) &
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
  server { listen 127.0.0.1:$NPORT; root $WORK/data; location /many/ { autoindex on; autoindex_format json; } } }
CFG
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$NPORT/" && break; sleep 0.1; done

echo "== download of a ${SIZE_MB} MiB file (median of $RUNS, MiB/s)"
head -c $((SIZE_MB << 20)) /dev/urandom >"$WORK/data/big.bin"
WIN_BIG="C:$WORK/data/big.bin"
NV_URL="http://127.0.0.1:$PORT/download-file/?path=$(enc "$WIN_BIG")"
NG_URL="http://127.0.0.1:$NPORT/big.bin"
for u in "$NV_URL" "$NG_URL"; do   # warms the page cache, and both must serve the file
  code=$(curl -s -o /dev/null -w '%{http_code}' "$u")
  [ "$code" = 200 ] || { echo "download of $u answered $code"; exit 1; }
done
nv_t=(); ng_t=()
for _ in $(seq "$RUNS"); do
  nv_t+=("$(curl -s -o /dev/null -w '%{time_total}' "$NV_URL")")
  ng_t+=("$(curl -s -o /dev/null -w '%{time_total}' "$NG_URL")")
done
NV_S=$(printf '%s\n' "${nv_t[@]}" | median); NG_S=$(printf '%s\n' "${ng_t[@]}" | median)
awk -v mb="$SIZE_MB" -v a="$NV_S" -v b="$NG_S" 'BEGIN {
  printf "norvane %8.0f MiB/s   nginx %8.0f MiB/s   ratio norvane/nginx %.2f (goal >= 0.9)\n", mb/a, mb/b, b/a }'
rm -f "$WORK/data/big.bin"

echo "== listing of a folder of 10,000 files (median of $RUNS, ms; lower is better)"
(cd "$WORK/data/many" && seq -f 'file%05g.txt' 10000 | xargs touch)
chmod 755 "$WORK/data/many"
WIN_MANY="C:$WORK/data/many"
declare -A L
for form in all page1 nginx; do
  case $form in
    all) url="http://127.0.0.1:$PORT/file-management/api?path=$(enc "$WIN_MANY")&sort=6" ;;
    page1) url="http://127.0.0.1:$PORT/file-management/api?path=$(enc "$WIN_MANY")&sort=6&page=1" ;;
    nginx) url="http://127.0.0.1:$NPORT/many/" ;;
  esac
  curl -s -o /dev/null "$url"  # warm-up
  t=()
  for _ in $(seq "$RUNS"); do t+=("$(curl -s -o /dev/null -w '%{time_total}' "$url")"); done
  L[$form]=$(printf '%s\n' "${t[@]}" | median | awk '{ print $1 * 1000 }')
  printf '  %-40s min %7.1f  median %7.1f  max %7.1f ms\n' "$form" \
    "$(printf '%s\n' "${t[@]}" | sort -g | head -1 | awk '{ print $1 * 1000 }')" "${L[$form]}" \
    "$(printf '%s\n' "${t[@]}" | sort -g | tail -1 | awk '{ print $1 * 1000 }')"
done
awk -v a="${L[all]}" -v p="${L[page1]}" -v n="${L[nginx]}" 'BEGIN {
  printf "whole listing / nginx JSON autoindex %.2f (goal <= 1.5)   page=1 / whole listing %.2f (goal <= 0.3)\n", a/n, p/a }'
echo "load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"

if ! command -v vipsthumbnail >/dev/null || ! command -v vips >/dev/null; then
  echo "== thumbnails skipped: vips is not installed"; exit 0
fi
echo "== thumbnails of a 12-megapixel JPEG ($THUMBS each, thumbnails/s)"
vips gaussnoise "$WORK/pics/noise.v" 4000 3000
vips bandjoin "$WORK/pics/noise.v $WORK/pics/noise.v $WORK/pics/noise.v" "$WORK/pics/big.jpg[Q=90]"
WIN_PIC="C:$WORK/pics/big.jpg"
urls=(); files=()
for i in $(seq "$THUMBS"); do
  urls+=("http://127.0.0.1:$PORT/get-thumbnail/big.jpg?path=$(enc "$WIN_PIC")&width=100" -o /dev/null)
  cp "$WORK/pics/big.jpg" "$WORK/pics/c$i.jpg"; files+=("$WORK/pics/c$i.jpg")
done
t0=$(now); curl -s "${urls[@]}"; t1=$(now)
t2=$(now); vipsthumbnail -s 100 -o "$WORK/pics/tn_%s.jpg[Q=80]" "${files[@]}"; t3=$(now)
awk -v n="$THUMBS" -v a="$(echo "$t1 - $t0" | bc)" -v b="$(echo "$t3 - $t2" | bc)" 'BEGIN {
  printf "norvane %6.1f /s   vipsthumbnail %6.1f /s   ratio norvane/vipsthumbnail %.2f\n", n/a, n/b, b/a }'
