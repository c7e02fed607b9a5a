#!/usr/bin/env bash
# The console's request rate and latency, run by hand:
#   bench/console.sh [path/to/norvane-service]   (default: build-rel/norvane-service,
#                                                 built as Release when missing or out of date)
# With wrk on loopback:
#   1. the JSON routes of JSON_ROUTES (default get-sysInfo, get-currentuser/api,
#      mapping/api, user/api and get-proxy/api; the loopback login answers
#      them, so every request runs the session lookup, the handler and the
#      JSON reply), each next to nginx serving the same bytes from a file;
#   2. static files from the compiled-in store: the small style sheet
#      /static/css/nvmap.css, /static/css/bootstrap.min.css and
#      /static/js/jquery.min.js (84 KB), each next to nginx serving the same
#      bytes from disk with sendfile.
# Each target runs ROUNDS times, the servers taking turns; figures are
# min/median/max of the rounds, the ratios min/median/max of the rounds'.
# Ratios are norvane/nginx: for requests per second higher is better, for
# latency and for the CPU time per request (the service's threads, nginx's
# workers) lower.
# Both servers run on the same pinned cores (CPUS), wrk on others (WRK_CPUS),
# everything in PID and network namespaces of the bench's own.
# Environment: BENCH_DIR (work folder; default a new folder under /tmp), DURATION
# (seconds per run, default 10), ROUNDS (default 3), CONNECTIONS (default 64),
# THREADS (wrk threads, default 2), NGINX_WORKERS (default 2, one per core of
# CPUS), CPUS (default 4,5), WRK_CPUS (default 6,7), STORE_FILES (the store
# files to run, default "css/nvmap.css css/bootstrap.min.css js/jquery.min.js"),
# PERF=1 (first, where the service's CPU time goes while wrk fetches the last
# of STORE_FILES, or PERF_PATH when given, e.g. "mapping/api": the top of
# perf's report and the system calls per request).
set -euo pipefail

if [ -z "${NV_BENCH_NS:-}" ]; then
  exec env NV_BENCH_NS=1 unshare --pid --fork --mount-proc --net bash "$0" "$@"
fi
ip link set lo up

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
source "$ROOT/bench/lib.sh"
BIN="$(bench_binary "${1:-}")"
DURATION="${DURATION:-10}"
ROUNDS="${ROUNDS:-3}"
CONNECTIONS="${CONNECTIONS:-64}"
THREADS="${THREADS:-2}"
NGINX_WORKERS="${NGINX_WORKERS:-2}"
CPUS="${CPUS:-4,5}"
WRK_CPUS="${WRK_CPUS:-6,7}"
WORK="${BENCH_DIR:-$(mktemp -d /tmp/nv-bench-console-XXXXXX)}"
mkdir -p "$WORK"
# wrk and nginx come from Debian when missing.
(source "$ROOT/scripts/common.sh" && install_apt "${BENCH_APT_PACKAGES[@]}") || echo "(could not install wrk and nginx)"
for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (apt-get install $tool)"; exit 1; }
done

NV_PID=""; NGINX_PID=""
cleanup() {
  # unshare --kill-child: its KILL takes the service with it.
  [ -n "$NV_PID" ] && kill -9 "$NV_PID" 2>/dev/null && wait "$NV_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  [ -z "${BENCH_DIR:-}" ] && rm -rf "$WORK"
}
trap cleanup EXIT

# The console in a folder of its own, every listener on a free port, the
# program log at error level so that it writes nothing per request.
mkdir -p "$WORK/norvane/conf" "$WORK/nginx/logs" "$WORK/www/static/css" "$WORK/www/static/js"
cp "$BIN" "$WORK/norvane/norvane-service"
PORT=$(free_port)
cat >"$WORK/norvane/conf/norvane.cfg" <<CFG
{"admin": {"webPort": $PORT, "loAuthLogin": true},
 "log": {"ouput": "log/console.txt", "level": "error"},
 "nvs": {"port": $(free_port)}, "proxy": {"port": $(free_port), "switch": false},
 "socks5": {"port": $(free_port), "switch": false}, "dav": {"port": $(free_port), "flag": false},
 "BRServer": {"port": $(free_port), "status": false},
 "p2pServer": {"serverListenPort": $(free_port), "serverStatus": false}}
CFG
# The access log line per request goes to standard output, here discarded.
# In a PID namespace of its own: the service refuses to start beside another
# norvane-service on the machine.
(cd "$WORK/norvane" && exec taskset -c "$CPUS" unshare --pid --fork --kill-child --mount-proc ./norvane-service >/dev/null \
   2>"$WORK/norvane/stderr.txt") &
NV_PID=$!
for _ in $(seq 400); do curl -s -o /dev/null "http://127.0.0.1:$PORT/about" && break; sleep 0.05; done
curl -s -o /dev/null "http://127.0.0.1:$PORT/about" || { echo "the console did not start"; exit 1; }

# nginx serves the very bytes that the console serves.
chmod 0755 "$WORK" "$WORK/www" "$WORK/www/static" "$WORK/www/static/css" "$WORK/www/static/js"
# A build made without the front-end packages (scripts/common.sh install_npm)
# has no bootstrap.min.css: what the store lacks is skipped, and said.
FILES=()
for f in ${STORE_FILES:-css/nvmap.css css/bootstrap.min.css js/jquery.min.js}; do
  if curl -sf -o "$WORK/www/static/$f" "http://127.0.0.1:$PORT/static/$f"; then
    chmod 0644 "$WORK/www/static/$f"
    FILES+=("$f")
  else
    echo "(/static/$f is not in this build's store: skipped)"
  fi
done
# Each JSON route's answer as a file of its own, named after the route.
JSON_ROUTES=(${JSON_ROUTES:-get-sysInfo get-currentuser/api mapping/api user/api get-proxy/api})
mkdir -p "$WORK/www/json"; chmod 0755 "$WORK/www/json"
json_file() { echo "${1//\//_}.json"; }
for r in "${JSON_ROUTES[@]}"; do
  curl -sf -o "$WORK/www/json/$(json_file "$r")" "http://127.0.0.1:$PORT/$r" || { echo "GET /$r failed"; exit 1; }
  chmod 0644 "$WORK/www/json/$(json_file "$r")"
done
NPORT=$(free_port)
cat >"$WORK/nginx/nginx.conf" <<CFG
daemon off; worker_processes $NGINX_WORKERS; pid $WORK/nginx/nginx.pid; error_log $WORK/nginx/logs/error.log;
events { worker_connections 1024; }
http { access_log off; sendfile on; tcp_nopush on; include /etc/nginx/mime.types;
  client_body_temp_path $WORK/nginx/body; proxy_temp_path $WORK/nginx/proxy; fastcgi_temp_path $WORK/nginx/fcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi; scgi_temp_path $WORK/nginx/scgi;
  server { listen 127.0.0.1:$NPORT; root $WORK/www; } }
CFG
taskset -c "$CPUS" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$NPORT/static/css/nvmap.css" && break; sleep 0.05; done

# Sanity: both answer 200 with the same bytes, the JSON route as "nologin".
for f in "${FILES[@]}"; do
  cmp -s <(curl -s "http://127.0.0.1:$PORT/static/$f") <(curl -s "http://127.0.0.1:$NPORT/static/$f") ||
    { echo "the two servers answer $f differently"; exit 1; }
done
for r in "${JSON_ROUTES[@]}"; do
  grep -q '"errCode":0' "$WORK/www/json/$(json_file "$r")" || { echo "/$r not answered as nologin"; exit 1; }
done

# run URL -> "requests/s avg_latency_ms p99_latency_ms"
to_ms() { awk '{ v = $1; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) }
                 else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } printf "%.3f", v }'; }
# CPU ticks (user and system, all threads) of the service, or of nginx's workers.
ticks() {
  local pids
  if [ "$1" = nv ]; then pids=$(svc_pid "$NV_PID"); else pids=$(cat "/proc/$NGINX_PID/task/$NGINX_PID/children"); fi
  for p in $pids; do awk '{ print $14 + $15 }' "/proc/$p/stat"; done | awk '{ s += $1 } END { print s + 0 }'
}
HZ=$(getconf CLK_TCK)
# run WHO URL -> "requests/s avg_latency_ms p99_latency_ms cpu_us_per_request"
run() {
  local out k0 k1
  k0=$(ticks "$1")
  out=$(taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "$2")
  k1=$(ticks "$1")
  if grep -q "Non-2xx" <<<"$out"; then echo "wrk saw errors for $2:" >&2; echo "$out" >&2; exit 1; fi
  local rps avg p99 n
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  avg=$(awk '$1 == "Latency" { print $2; exit }' <<<"$out" | to_ms)
  p99=$(awk '$1 == "99%" { print $2 }' <<<"$out" | to_ms)
  n=$(awk '$2 == "requests" && $3 == "in" { print $1 }' <<<"$out")
  echo "$rps $avg $p99 $(awk -v k=$((k1 - k0)) -v n="$n" -v hz="$HZ" 'BEGIN { printf "%.1f", k * 1e6 / hz / n }')"
}

if [ "${PERF:-0}" = 1 ] && [ "${#FILES[@]}" -gt 0 ]; then
  SVC=$(svc_pid "$NV_PID")
  URL="http://127.0.0.1:$PORT/${PERF_PATH:-static/${FILES[-1]}}"
  perf record -q -g -o "$WORK/perf.data" -p "$SVC" 2>/dev/null & PF=$!
  taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$CONNECTIONS" -d5s "$URL" | grep 'Requests/sec' >&2
  kill -INT $PF; wait $PF 2>/dev/null || true
  perf report -i "$WORK/perf.data" --no-children --sort dso,symbol --stdio -g none 2>/dev/null |
    grep -E '^ +[0-9]' | sed 's/ *$//' | cut -c1-110 | head -25 >&2 || true
  echo "-- the service's own code and the C library, with callers:" >&2
  perf report -i "$WORK/perf.data" --no-children --dsos norvane-service,libc.so.6 --sort symbol --stdio \
    -g caller,0.5,callee,function,percent --percent-limit 0.7 2>/dev/null | grep -vE '^$|^#' | sed 's/ *$//' |
    cut -c1-150 | head -150 >&2 || true
  strace -c -f -p "$SVC" -o "$WORK/strace.txt" 2>/dev/null & ST=$!; sleep 0.5
  taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$CONNECTIONS" -d3s "$URL" | grep -E '^ +[0-9]+ requests' >&2
  kill -INT $ST; wait $ST 2>/dev/null || true
  head -25 "$WORK/strace.txt" >&2
fi

echo "== wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s on loopback (cores $WRK_CPUS), $ROUNDS rounds; servers on cores $CPUS, nginx with $NGINX_WORKERS workers"
# Per target a file of "rps avg p99 cpu" lines, one per round.
TARGETS=()
for r in "${JSON_ROUTES[@]}"; do
  TARGETS+=("nv $(json_file "$r")|http://127.0.0.1:$PORT/$r" "ng $(json_file "$r")|http://127.0.0.1:$NPORT/json/$(json_file "$r")")
done
for f in "${FILES[@]}"; do
  TARGETS+=("nv ${f##*/}|http://127.0.0.1:$PORT/static/$f" "ng ${f##*/}|http://127.0.0.1:$NPORT/static/$f")
done
for t in "${TARGETS[@]}"; do : >"$WORK/r-${t%%|*}"; done
for _ in $(seq "$ROUNDS"); do
  for t in "${TARGETS[@]}"; do run "${t%% *}" "${t#*|}" >>"$WORK/r-${t%%|*}"; done
done
col() { awk -v c="$2" '{ print $c }' "$WORK/r-$1"; }  # target, column
med() { col "$1" "$2" | median; }
printf '%-28s %22s %8s %8s %10s\n' "target" "requests/s min/med/max" "avg ms" "p99 ms" "CPU us/req"
line() { printf '%-28s %22s %8.3f %8.3f %10.1f\n' "$1" "$(spread $(col "$2" 1 | awk '{ printf "%.0f\n", $1 }'))" "$(med "$2" 2)" \
  "$(med "$2" 3)" "$(med "$2" 4)"; }
for r in "${JSON_ROUTES[@]}"; do
  line "norvane GET /$r" "nv $(json_file "$r")"
  line "nginx   its answer as a file" "ng $(json_file "$r")"
done
for f in "${FILES[@]}"; do
  line "norvane $f" "nv ${f##*/}"
  line "nginx   $f" "ng ${f##*/}"
done
echo "== ratios norvane/nginx (requests/s by round min/median/max: higher is better; latency of the medians: lower is better)"
# Column c of two targets' files, round by round: a/b.
by_round() { paste -d' ' <(col "$1" "$3") <(col "$2" "$3") | awk '{ printf "%.2f\n", $1 / $2 }'; }
for f in "${FILES[@]}"; do
  awk -v f="$f" -v r="$(spread $(by_round "nv ${f##*/}" "ng ${f##*/}" 1))" -v la="$(med "nv ${f##*/}" 2)" -v lb="$(med "ng ${f##*/}" 2)" \
      -v pa="$(med "nv ${f##*/}" 3)" -v pb="$(med "ng ${f##*/}" 3)" 'BEGIN {
    printf "%-22s requests/s %s   avg latency %.2f   p99 latency %.2f (goal: requests/s >= 0.9)\n", f, r, la / lb, pa / pb }'
  echo "$(printf '%-22s' "$f") CPU per request, round by round min/median/max: $(spread $(by_round "nv ${f##*/}" "ng ${f##*/}" 4)) (lower is better)"
done
for r in "${JSON_ROUTES[@]}"; do
  f=$(json_file "$r")
  echo "$(printf '%-22s' "/$r") requests/s round by round $(spread $(by_round "nv $f" "ng $f" 1)), p99 latency $(awk -v a="$(med "nv $f" 3)" \
    -v b="$(med "ng $f" 3)" 'BEGIN { printf "%.2f", a / b }'), CPU per request $(spread $(by_round "nv $f" "ng $f" 4)) (against nginx serving the same bytes; goal: requests/s >= 1.0)"
done
echo "load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
