#!/usr/bin/env bash
# Upload throughput of a 1 GiB file into the console's upload route, next to
# nginx storing the same file from a PUT (its client-body handling plus the
# DAV module's rename into place) and a plain cp on the same disk; with the
# service's peak resident memory. Run by hand:
#   bench/upload.sh [path/to/norvane-service]   (default build/norvane-service)
# Environment: BENCH_DIR (work folder, on the disk to measure; default a new
# folder under /tmp), RUNS (default 3), SIZE_MB (default 1024).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${1:-$ROOT/build/norvane-service}"
RUNS="${RUNS:-3}"
SIZE_MB="${SIZE_MB:-1024}"
WORK="${BENCH_DIR:-$(mktemp -d /tmp/nv-bench-upload-XXXXXX)}"
mkdir -p "$WORK"
[ -x "$BIN" ] || { echo "no binary at $BIN (build it first)"; exit 1; }
command -v nginx >/dev/null || { echo "nginx is not installed"; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
mbps() { awk -v mb="$SIZE_MB" -v s="$1" 'BEGIN { printf "%.0f", mb / s }'; }
median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

SVC_PID=""; NGINX_PID=""
cleanup() {
  [ -n "$SVC_PID" ] && kill "$SVC_PID" 2>/dev/null && wait "$SVC_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  [ -z "${BENCH_DIR:-}" ] && rm -rf "$WORK"
}
trap cleanup EXIT

SRC="$WORK/src.bin"
if [ ! -f "$SRC" ] || [ "$(stat -c %s "$SRC")" -ne $((SIZE_MB << 20)) ]; then
  echo "writing a ${SIZE_MB} MiB file of random bytes..."
  head -c $((SIZE_MB << 20)) /dev/urandom >"$SRC"
fi
mkdir -p "$WORK/svc/conf" "$WORK/dest" "$WORK/nginx/html" "$WORK/nginx/tmp"
cp "$BIN" "$WORK/svc/norvane-service"

# ---- norvane-service: the loopback administrator uploads into $WORK/dest.
PORT="$(free_port)"
cat >"$WORK/svc/conf/norvane.cfg" <<EOF
{"admin": {"webPort": $PORT, "loAuthLogin": true, "tmpStorage": "$WORK/svc/tmpStorage"},
 "nvs": {"port": $(free_port)}, "dav": {"port": $(free_port), "flag": false},
 "proxy": {"port": $(free_port), "switch": false}, "socks5": {"port": $(free_port), "switch": false},
 "BRServer": {"port": $(free_port), "status": false}, "p2pServer": {"serverListenPort": $(free_port)},
 "log": {"ouput": "console", "level": "error"}}
EOF
(cd "$WORK/svc" && exec ./norvane-service >"$WORK/svc/stdout.txt" 2>&1) &
SVC_PID=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break; sleep 0.1; done

run_svc() {  # $1: "path-first" or "file-first"
  rm -f "$WORK/dest/src.bin"; sync
  local t0 t1 path file
  path=(--form-string "path=C:$WORK/dest"); file=(-F "file=@$SRC;filename=src.bin")
  t0=$(now)
  if [ "$1" = path-first ]; then
    curl -s -o /dev/null -w '%{http_code}' "${path[@]}" "${file[@]}" "http://127.0.0.1:$PORT/upload-file" >"$WORK/code"
  else
    curl -s -o /dev/null -w '%{http_code}' "${file[@]}" "${path[@]}" "http://127.0.0.1:$PORT/upload-file" >"$WORK/code"
  fi
  t1=$(now)
  [ "$(cat "$WORK/code")" = 201 ] || { echo "upload answered $(cat "$WORK/code")"; exit 1; }
  cmp -s "$SRC" "$WORK/dest/src.bin" || { echo "stored file differs"; exit 1; }
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}

# ---- nginx: PUT through client_body_temp_path on the same disk, DAV rename.
NPORT="$(free_port)"
cat >"$WORK/nginx/nginx.conf" <<EOF
daemon off; master_process off; worker_processes 1; pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/tmp;
  server {
    listen 127.0.0.1:$NPORT;
    root $WORK/nginx/html;
    client_max_body_size 0;
    location / { dav_methods PUT; create_full_put_path on; }
  }
}
EOF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$NPORT/" && break; sleep 0.1; done

run_nginx() {
  rm -f "$WORK/nginx/html/src.bin"; sync
  local t0 t1
  t0=$(now)
  curl -s -o /dev/null -w '%{http_code}' -T "$SRC" "http://127.0.0.1:$NPORT/src.bin" >"$WORK/code"
  t1=$(now)
  case "$(cat "$WORK/code")" in 201|204) ;; *) echo "nginx answered $(cat "$WORK/code")"; exit 1;; esac
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}

run_cp() {
  rm -f "$WORK/dest/cp.bin"; sync
  local t0 t1
  t0=$(now); cp "$SRC" "$WORK/dest/cp.bin"; t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}

run_svc path-first >/dev/null; run_nginx >/dev/null  # warm-up
declare -A T
for kind in path-first file-first nginx cp; do
  : >"$WORK/t-$kind"
  for _ in $(seq "$RUNS"); do
    case $kind in
      nginx) run_nginx >>"$WORK/t-$kind" ;;
      cp) run_cp >>"$WORK/t-$kind" ;;
      *) run_svc "$kind" >>"$WORK/t-$kind" ;;
    esac
  done
  T[$kind]="$(median <"$WORK/t-$kind")"
done
HWM="$(awk '/VmHWM/ { print $2 }' "/proc/$SVC_PID/status")"

echo "upload of ${SIZE_MB} MiB, median of $RUNS runs, on $(df -h "$WORK" | awk 'NR == 2 { print $1 }')"
printf '  %-34s %8.2f s %6s MB/s\n' "norvane upload-file (path first)" "${T[path-first]}" "$(mbps "${T[path-first]}")"
printf '  %-34s %8.2f s %6s MB/s\n' "norvane upload-file (file first)" "${T[file-first]}" "$(mbps "${T[file-first]}")"
printf '  %-34s %8.2f s %6s MB/s\n' "nginx PUT (client body + DAV)" "${T[nginx]}" "$(mbps "${T[nginx]}")"
printf '  %-34s %8.2f s %6s MB/s\n' "cp on the same disk" "${T[cp]}" "$(mbps "${T[cp]}")"
awk -v a="${T[path-first]}" -v b="${T[file-first]}" -v n="${T[nginx]}" -v c="${T[cp]}" 'BEGIN {
  printf "  throughput ratio vs nginx: path first %.2f, file first %.2f\n", n / a, n / b
  printf "  throughput ratio vs cp:    path first %.2f, file first %.2f\n", c / a, c / b }'
echo "  norvane peak RSS (VmHWM) after all uploads: $((HWM / 1024)) MiB"
