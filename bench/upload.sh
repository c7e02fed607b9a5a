#!/usr/bin/env bash
# Upload throughput of a 1 GiB file into the console's upload route, next to
# nginx storing the same file from a PUT (its client-body handling plus the
# DAV module's rename into place) and a plain cp on the same disk; with the
# service's peak resident memory during each kind of upload. Run by hand:
#   bench/upload.sh [path/to/norvane-service]   (default: build-rel/norvane-service,
#                                                built as Release when missing or out of date)
# Times are min/median/max of the rounds; the ratios come from the medians
# (throughput: higher is better). The service runs in a PID namespace of its own.
# Environment: BENCH_DIR (work folder, on the disk to measure; default a new
# folder under /tmp), RUNS (default 3), SIZE_MB (default 1024).
#
# The service's kinds: curl -F with the form field "path" before the file
# (streamed into the target folder) and after it (spooled first, then linked
# or copied into place), and curl -T of a prepared multipart body (the same
# route without curl's form encoder in the way).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
source "$ROOT/bench/lib.sh"
BIN="$(bench_binary "${1:-}")"
RUNS="${RUNS:-3}"
SIZE_MB="${SIZE_MB:-1024}"
WORK="${BENCH_DIR:-$(mktemp -d /tmp/nv-bench-upload-XXXXXX)}"
mkdir -p "$WORK"
command -v nginx >/dev/null || { echo "nginx is not installed"; exit 1; }

now() { date +%s.%N; }
mbps() { awk -v mb="$SIZE_MB" -v s="$1" 'BEGIN { printf "%.0f", mb * 1.048576 / s }'; }
rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

SVC_PID=""; NS_PID=""; NGINX_PID=""; SAMPLER_PID=""
cleanup() {
  [ -n "$SAMPLER_PID" ] && kill "$SAMPLER_PID" 2>/dev/null || true
  # unshare --kill-child: its KILL takes the service with it.
  [ -n "$NS_PID" ] && kill -9 "$NS_PID" 2>/dev/null && wait "$NS_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  [ -z "${BENCH_DIR:-}" ] && rm -rf "$WORK"
  return 0
}
trap cleanup EXIT

SRC="$WORK/src.bin"
if [ ! -f "$SRC" ] || [ "$(stat -c %s "$SRC")" -ne $((SIZE_MB << 20)) ]; then
  echo "writing a ${SIZE_MB} MiB file of random bytes..."
  head -c $((SIZE_MB << 20)) /dev/urandom >"$SRC"
fi
mkdir -p "$WORK/svc/conf" "$WORK/dest" "$WORK/nginx/html" "$WORK/nginx/tmp"
cp "$BIN" "$WORK/svc/norvane-service"

# The multipart body that curl -T sends: the path field, then the file.
BOUNDARY="nvbench$RANDOM$RANDOM"
MP="$WORK/body.mp"
{
  printf -- '--%s\r\nContent-Disposition: form-data; name="path"\r\n\r\nC:%s\r\n' "$BOUNDARY" "$WORK/dest"
  printf -- '--%s\r\nContent-Disposition: form-data; name="file"; filename="src.bin"\r\n' "$BOUNDARY"
  printf 'Content-Type: application/octet-stream\r\n\r\n'
  cat "$SRC"
  printf -- '\r\n--%s--\r\n' "$BOUNDARY"
} >"$MP"

# ---- norvane-service: the loopback administrator uploads into $WORK/dest.
PORT="$(free_port)"
cat >"$WORK/svc/conf/norvane.cfg" <<EOF
{"admin": {"webPort": $PORT, "loAuthLogin": true, "FileSwitch": true, "tmpStorage": "$WORK/svc/tmpStorage"},
 "nvs": {"port": $(free_port)}, "dav": {"port": $(free_port), "flag": false},
 "proxy": {"port": $(free_port), "switch": false}, "socks5": {"port": $(free_port), "switch": false},
 "BRServer": {"port": $(free_port), "status": false}, "p2pServer": {"serverListenPort": $(free_port)},
 "log": {"ouput": "console", "level": "error"}}
EOF
(cd "$WORK/svc" && exec unshare --pid --fork --kill-child --mount-proc ./norvane-service >"$WORK/svc/stdout.txt" 2>&1) &
NS_PID=$!
SVC_PID=$(svc_pid "$NS_PID")
for _ in $(seq 300); do curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break; sleep 0.1; done
IDLE_RSS="$(rss_kib "$SVC_PID")"

# Samples the service's resident memory every 50 ms into $1 (the maximum).
start_sampler() {
  ( max=0; while :; do r="$(rss_kib "$SVC_PID")"; [ "$r" -gt "$max" ] && max=$r && echo "$max" >"$1"; sleep 0.05; done ) &
  SAMPLER_PID=$!
}
stop_sampler() { kill "$SAMPLER_PID" 2>/dev/null; wait "$SAMPLER_PID" 2>/dev/null || true; SAMPLER_PID=""; }

run_svc() {  # $1: path-first, file-first or put-body
  rm -f "$WORK/dest/src.bin"; sync
  local t0 t1 url="http://127.0.0.1:$PORT/upload-file"
  local path=(--form-string "path=C:$WORK/dest") file=(-F "file=@$SRC;filename=src.bin")
  echo 0 >"$WORK/rss-now"
  start_sampler "$WORK/rss-now"
  t0=$(now)
  case $1 in
    path-first) curl -s -o /dev/null -w '%{http_code}' "${path[@]}" "${file[@]}" "$url" >"$WORK/code" ;;
    file-first) curl -s -o /dev/null -w '%{http_code}' "${file[@]}" "${path[@]}" "$url" >"$WORK/code" ;;
    put-body) curl -s -o /dev/null -w '%{http_code}' -X POST -T "$MP" \
                -H "Content-Type: multipart/form-data; boundary=$BOUNDARY" "$url" >"$WORK/code" ;;
  esac
  t1=$(now)
  stop_sampler
  [ "$(cat "$WORK/code")" = 201 ] || { echo "upload answered $(cat "$WORK/code")"; exit 1; }
  cmp -s "$SRC" "$WORK/dest/src.bin" || { echo "stored file differs"; exit 1; }
  cat "$WORK/rss-now" >>"$WORK/rss-$1"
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

run_nginx() {  # $1: -T (the file as the body) or -F (curl's form encoder, stored as it is)
  rm -f "$WORK/nginx/html/src.bin"; sync
  local t0 t1 send=(-T "$SRC")
  [ "${1:--T}" = -F ] && send=(-X PUT -F "file=@$SRC;filename=src.bin")
  t0=$(now)
  curl -s -o /dev/null -w '%{http_code}' "${send[@]}" "http://127.0.0.1:$NPORT/src.bin" >"$WORK/code"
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
: >"$WORK/rss-path-first"
declare -A T
KINDS=(path-first file-first put-body nginx nginx-form cp)
for kind in "${KINDS[@]}"; do : >"$WORK/t-$kind"; done
# Round by round, so that a change in the machine's load falls on every kind.
for _ in $(seq "$RUNS"); do
  for kind in "${KINDS[@]}"; do
    case $kind in
      nginx) run_nginx -T >>"$WORK/t-$kind" ;;
      nginx-form) run_nginx -F >>"$WORK/t-$kind" ;;
      cp) run_cp >>"$WORK/t-$kind" ;;
      *) run_svc "$kind" >>"$WORK/t-$kind" ;;
    esac
  done
done
for kind in "${KINDS[@]}"; do T[$kind]="$(median <"$WORK/t-$kind")"; done
HWM="$(awk '/VmHWM/ { print $2 }' "/proc/$SVC_PID/status")"
peak() { sort -g "$WORK/rss-$1" | tail -1 | awk '{ printf "%d", $1 / 1024 }'; }

echo "upload of ${SIZE_MB} MiB, median of $RUNS runs, on $(df -h "$WORK" | awk 'NR == 2 { print $1 }')"
round_times() { spread $(awk '{ printf "%.2f\n", $1 }' "$WORK/t-$1"); }
printf '  %-40s %6s %9s %10s   %s\n' "" "time" "MB/s" "peak RSS" "time min/median/max"
printf '  %-40s %6.2f s %9s %6s MiB   %s\n' "norvane upload-file, curl -F path first" "${T[path-first]}" "$(mbps "${T[path-first]}")" "$(peak path-first)" "$(round_times path-first)"
printf '  %-40s %6.2f s %9s %6s MiB   %s\n' "norvane upload-file, curl -F file first" "${T[file-first]}" "$(mbps "${T[file-first]}")" "$(peak file-first)" "$(round_times file-first)"
printf '  %-40s %6.2f s %9s %6s MiB   %s\n' "norvane upload-file, curl -T multipart" "${T[put-body]}" "$(mbps "${T[put-body]}")" "$(peak put-body)" "$(round_times put-body)"
printf '  %-40s %6.2f s %9s %10s   %s\n' "nginx PUT, curl -T (client body + DAV)" "${T[nginx]}" "$(mbps "${T[nginx]}")" "" "$(round_times nginx)"
printf '  %-40s %6.2f s %9s %10s   %s\n' "nginx PUT, curl -F (the client's encoder)" "${T[nginx-form]}" "$(mbps "${T[nginx-form]}")" "" "$(round_times nginx-form)"
printf '  %-40s %6.2f s %9s %10s   %s\n' "cp on the same disk" "${T[cp]}" "$(mbps "${T[cp]}")" "" "$(round_times cp)"
awk -v a="${T[path-first]}" -v b="${T[file-first]}" -v p="${T[put-body]}" -v n="${T[nginx]}" -v c="${T[cp]}" 'BEGIN {
  printf "  throughput vs nginx: -F path first %.2f, -F file first %.2f, -T %.2f (goal >= 0.9; higher is better)\n", n / a, n / b, n / p
  printf "  throughput vs cp:    -F path first %.2f, -F file first %.2f, -T %.2f (higher is better)\n", c / a, c / b, c / p }'
# curl -F sends no faster than its form encoder: the same client into nginx
# tells where that limit lies.
awk -v a="${T[path-first]}" -v f="${T[nginx-form]}" 'BEGIN {
  printf "  -F path first vs curl -F into nginx: %.2f (higher is better)\n", f / a }'
echo "  norvane resident memory: idle $((IDLE_RSS / 1024)) MiB, peak over all uploads (VmHWM) $((HWM / 1024)) MiB"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
