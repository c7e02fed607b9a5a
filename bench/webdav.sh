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
# 3. PROPFIND Depth 1 (allprop) of a folder of 10,000 files, next to nginx's
#    WebDAV extension module (Debian: libnginx-mod-http-dav-ext) when it is
#    installed (goal: at most 1.5 times nginx's time).
# Ratios are norvane/nginx: for throughput higher is better, for times lower.
# Environment: BENCH_DIR (work folder; default a new folder under /tmp),
# RUNS (default 3), SIZE_MB (default 1024), FILES (default 10000).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
source "$ROOT/bench/lib.sh"
BIN="$(bench_binary "${1:-}")"
RUNS="${RUNS:-3}"
SIZE_MB="${SIZE_MB:-1024}"
FILES="${FILES:-10000}"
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

SVC_PID=""; NGINX_PID=""
cleanup() {
  # unshare --kill-child: its KILL takes the service with it.
  [ -n "$SVC_PID" ] && kill -9 "$SVC_PID" 2>/dev/null && wait "$SVC_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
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
cp "$BIN" "$WORK/svc/norvane-service"
PORT=$(free_port)
python3 - "$WORK" "$PORT" "$USER_NAME" "$USER_PASS" >"$WORK/svc/conf/norvane.cfg" <<'PY'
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
(cd "$WORK/svc" && exec unshare --pid --fork --kill-child --mount-proc ./norvane-service >"$WORK/svc/out.txt" 2>&1) &
SVC_PID=$!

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
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
up=0
for _ in $(seq 600); do
  code=$(curl -s -o /dev/null -w '%{http_code}' "${AUTH[@]}" -X PROPFIND -H 'Depth: 0' "http://127.0.0.1:$PORT/" || true)
  [ "$code" = 207 ] && curl -s -o /dev/null "http://127.0.0.1:$NPORT/" && { up=1; break; }
  sleep 0.1
done
[ "$up" = 1 ] || { echo "the WebDAV service or nginx did not come up"; cat "$WORK/svc/out.txt"; exit 1; }

ratio_line() {  # label unit norvane nginx goal
  awk -v l="$1" -v u="$2" -v a="$3" -v b="$4" -v g="$5" 'BEGIN {
    printf "%-10s norvane %9.1f %s   nginx %9.1f %s   ratio norvane/nginx %.2f (%s)\n", l, a, u, b, u, a / b, g }'
}
m() { printf '%s\n' "$@" | median; }

echo "== GET and PUT of a ${SIZE_MB} MiB file (median of $RUNS, MiB/s)"
head -c $((SIZE_MB << 20)) /dev/urandom >"$WORK/src/big.bin"
cp "$WORK/src/big.bin" "$WORK/data/big.bin"
for u in "http://127.0.0.1:$PORT/big.bin" "http://127.0.0.1:$NPORT/big.bin"; do  # warms the page cache too
  code=$(curl -s -o /dev/null -w '%{http_code}' "${AUTH[@]}" "$u")
  [ "$code" = 200 ] || { echo "GET $u answered $code"; exit 1; }
done
get_a=(); get_b=(); put_a=(); put_b=()
# The GET rounds first: a GET right after a PUT would share the disk with
# the writeback of the gigabyte just stored.
sync
for i in $(seq "$RUNS"); do
  get_a+=("$(curl -s -o /dev/null -w '%{time_total}' "${AUTH[@]}" "http://127.0.0.1:$PORT/big.bin")")
  get_b+=("$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$NPORT/big.bin")")
done
for i in $(seq "$RUNS"); do
  put_a+=("$(curl -s -o /dev/null -w '%{time_total}' "${AUTH[@]}" -T "$WORK/src/big.bin" "http://127.0.0.1:$PORT/up-nv.bin")")
  sync  # each PUT starts with no writeback of the one before
  put_b+=("$(curl -s -o /dev/null -w '%{time_total}' -T "$WORK/src/big.bin" "http://127.0.0.1:$NPORT/up-ng.bin")")
  cmp -s "$WORK/src/big.bin" "$WORK/data/up-nv.bin" || { echo "PUT to norvane stored something else"; exit 1; }
  cmp -s "$WORK/src/big.bin" "$WORK/data/up-ng.bin" || { echo "PUT to nginx stored something else"; exit 1; }
  rm -f "$WORK/data/up-nv.bin" "$WORK/data/up-ng.bin"
  sync
done
ratio_line GET MiB/s "$(awk -v s="$SIZE_MB" -v t="$(m "${get_a[@]}")" 'BEGIN{print s/t}')" \
  "$(awk -v s="$SIZE_MB" -v t="$(m "${get_b[@]}")" 'BEGIN{print s/t}')" "goal >= 0.9; higher is better"
echo "           min/median/max MiB/s: norvane $(spread $(mib_rates "$SIZE_MB" "${get_a[@]}"))   nginx $(spread $(mib_rates "$SIZE_MB" "${get_b[@]}"))"
ratio_line PUT MiB/s "$(awk -v s="$SIZE_MB" -v t="$(m "${put_a[@]}")" 'BEGIN{print s/t}')" \
  "$(awk -v s="$SIZE_MB" -v t="$(m "${put_b[@]}")" 'BEGIN{print s/t}')" "goal >= 1.0; higher is better"
echo "           min/median/max MiB/s: norvane $(spread $(mib_rates "$SIZE_MB" "${put_a[@]}"))   nginx $(spread $(mib_rates "$SIZE_MB" "${put_b[@]}"))"
rm -f "$WORK/src/big.bin" "$WORK/data/big.bin"

echo "== PROPFIND Depth 1 of a folder of $FILES files ($RUNS rounds, ms; lower is better)"
(cd "$WORK/data/many" && seq -f 'file%05g.txt' "$FILES" | xargs touch)
PROPFIND_BODY='<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'
propfind() {  # curl options..., url
  curl -s -X PROPFIND -H 'Depth: 1' -H 'Content-Type: application/xml' --data-binary "$PROPFIND_BODY" "$@"
}
count_responses() { propfind "$@" | grep -o '<[A-Za-z0-9]*:response[ >]' | wc -l; }
entries=$(count_responses "${AUTH[@]}" "http://127.0.0.1:$PORT/many/")
[ "$entries" -eq $((FILES + 1)) ] || { echo "PROPFIND listed $entries responses"; exit 1; }
if [ "$HAVE_EXT" = 1 ]; then
  entries=$(count_responses "http://127.0.0.1:$NPORT/many/")
  [ "$entries" -eq $((FILES + 1)) ] || { echo "nginx's PROPFIND listed $entries responses"; exit 1; }
fi
a=(); b=()
for _ in $(seq "$RUNS"); do
  a+=("$(propfind -o /dev/null -w '%{time_total}' "${AUTH[@]}" "http://127.0.0.1:$PORT/many/")")
  [ "$HAVE_EXT" = 1 ] && b+=("$(propfind -o /dev/null -w '%{time_total}' "http://127.0.0.1:$NPORT/many/")")
done
spread_ms() {  # label seconds...: min/median/max in ms
  local label="$1"; shift
  printf '%s\n' "$@" | sort -g | awk -v l="$label" '{ a[NR] = $1 * 1000 } END {
    printf "  %-28s min %8.1f  median %8.1f  max %8.1f ms\n", l, a[1], a[int((NR + 1) / 2)], a[NR] }'
}
spread_ms "norvane (gate, Basic auth)" "${a[@]}"
if [ "$HAVE_EXT" = 1 ]; then
  spread_ms "nginx dav_ext" "${b[@]}"
  ratio_line PROPFIND ms "$(m "${a[@]}" | awk '{print $1 * 1000}')" "$(m "${b[@]}" | awk '{print $1 * 1000}')" \
    "goal <= 1.5; lower is better"
else
  printf 'PROPFIND   norvane %9.1f ms   (no nginx peer)\n' "$(m "${a[@]}" | awk '{print $1 * 1000}')"
fi
echo "load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
