#!/usr/bin/env bash
# The console's request rate and latency, run by hand:
#   bench/console.sh [path/to/norvane-service]   (default build/norvane-service;
#                                                 build it as Release for figures worth quoting)
# With wrk on loopback:
#   1. a JSON route, GET /get-sysInfo (the loopback login answers it, so every
#      request runs the session lookup, the handler and the JSON reply);
#   2. two static files from the compiled-in store (unpacked on every request):
#      the small style sheet /static/css/nvmap.css and /static/css/bootstrap.min.css,
#      each next to nginx serving the same bytes from disk.
# Ratios are norvane/nginx: for requests per second higher is better, for latency lower.
# Environment: BENCH_DIR (work folder; default a new folder under /tmp), DURATION
# (seconds per run, default 10), CONNECTIONS (default 64), THREADS (wrk threads,
# default 2), NGINX_WORKERS (default 4, as many as the console's network threads).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${1:-$ROOT/build/norvane-service}"
DURATION="${DURATION:-10}"
CONNECTIONS="${CONNECTIONS:-64}"
THREADS="${THREADS:-2}"
NGINX_WORKERS="${NGINX_WORKERS:-4}"
WORK="${BENCH_DIR:-$(mktemp -d /tmp/nv-bench-console-XXXXXX)}"
mkdir -p "$WORK"
[ -x "$BIN" ] || { echo "no binary at $BIN (build the target norvane-service first)"; exit 1; }
for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (apt-get install $tool)"; exit 1; }
done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

NV_PID=""; NGINX_PID=""
cleanup() {
  [ -n "$NV_PID" ] && kill "$NV_PID" 2>/dev/null && wait "$NV_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  [ -z "${BENCH_DIR:-}" ] && rm -rf "$WORK"
}
trap cleanup EXIT

# The console in a folder of its own, every listener on a free port, the
# program log at error level so that it writes nothing per request.
mkdir -p "$WORK/norvane/conf" "$WORK/nginx/logs" "$WORK/www/static/css"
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
(cd "$WORK/norvane" && exec ./norvane-service >/dev/null 2>"$WORK/norvane/stderr.txt") &
NV_PID=$!
for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$PORT/about" && break; sleep 0.05; done
curl -s -o /dev/null "http://127.0.0.1:$PORT/about" || { echo "the console did not start"; exit 1; }

# nginx serves the very bytes that the console serves.
chmod 0755 "$WORK" "$WORK/www" "$WORK/www/static" "$WORK/www/static/css"
for f in nvmap.css bootstrap.min.css; do
  curl -sf -o "$WORK/www/static/css/$f" "http://127.0.0.1:$PORT/static/css/$f"
  chmod 0644 "$WORK/www/static/css/$f"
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
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$NPORT/static/css/nvmap.css" && break; sleep 0.05; done

# Sanity: both answer 200 with the same bytes, the JSON route as "nologin".
for f in nvmap.css bootstrap.min.css; do
  cmp -s <(curl -s "http://127.0.0.1:$PORT/static/css/$f") <(curl -s "http://127.0.0.1:$NPORT/static/css/$f") ||
    { echo "the two servers answer $f differently"; exit 1; }
done
curl -s "http://127.0.0.1:$PORT/get-sysInfo" | grep -q '"username":"nologin"' || { echo "get-sysInfo not answered"; exit 1; }

# run URL -> "requests/s avg_latency_ms p99_latency_ms"
to_ms() { awk '{ v = $1; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) }
                 else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } printf "%.3f", v }'; }
run() {
  local out
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "$1")
  if grep -q "Non-2xx" <<<"$out"; then echo "wrk saw errors for $1:" >&2; echo "$out" >&2; exit 1; fi
  local rps avg p99
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  avg=$(awk '$1 == "Latency" { print $2; exit }' <<<"$out" | to_ms)
  p99=$(awk '$1 == "99%" { print $2 }' <<<"$out" | to_ms)
  echo "$rps $avg $p99"
}

echo "== wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s on loopback; nginx with $NGINX_WORKERS workers"
printf '%-28s %12s %10s %10s\n' "target" "requests/s" "avg ms" "p99 ms"
line() { printf '%-28s %12.0f %10.3f %10.3f\n' "$1" $2; }
json=$(run "http://127.0.0.1:$PORT/get-sysInfo"); line "norvane GET /get-sysInfo" "$json"
declare -A nv ng
for f in nvmap.css bootstrap.min.css; do
  nv[$f]=$(run "http://127.0.0.1:$PORT/static/css/$f"); line "norvane $f" "${nv[$f]}"
  ng[$f]=$(run "http://127.0.0.1:$NPORT/static/css/$f"); line "nginx   $f" "${ng[$f]}"
done
echo "== ratios norvane/nginx (requests/s: higher is better; latency: lower is better)"
for f in nvmap.css bootstrap.min.css; do
  awk -v f="$f" -v a="${nv[$f]}" -v b="${ng[$f]}" 'BEGIN { split(a, x, " "); split(b, y, " ");
    printf "%-20s requests/s %.2f   avg latency %.2f   p99 latency %.2f\n", f, x[1] / y[1], x[2] / y[2], x[3] / y[3] }'
done
awk -v a="$json" -v b="${ng[nvmap.css]}" 'BEGIN { split(a, x, " "); split(b, y, " ");
  printf "%-20s requests/s %.2f   p99 latency %.2f (the JSON route against nginx serving the small file)\n",
    "get-sysInfo", x[1] / y[1], x[3] / y[3] }'
