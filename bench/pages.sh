#!/usr/bin/env bash
# Weight and first paint of the desktop file list of a 5,000-file folder, run
# by hand:
#   bench/pages.sh [path/to/norvane-service]   (default build/norvane-service)
# Loads /file-management of the folder in headless Chromium (cache off, a new
# context per run) and prints the bytes transferred (page and everything it
# loads), the time to first paint and to first contentful paint, to the frame
# with the list's first row and the one with all its rows, and the load event,
# each the median of RUNS (and the least, median and most first paint,
# first row, all rows and bytes), for two sets of pages served by the same
# binary: this checkout's (the compiled-in store) and those of BASE_REF
# (default main; its static/ with the plain jQuery 1.8.3 build it served,
# through the static folder that a folder beside the executable overrides).
# Goal: under 1 MB and under 500 ms to first paint.
# Environment: BENCH_DIR (work folder; default a new folder under /tmp),
# RUNS (default 5), FILES (default 5000), BASE_REF (default main).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${1:-$ROOT/build/norvane-service}"
RUNS="${RUNS:-5}"
FILES="${FILES:-5000}"
BASE_REF="${BASE_REF:-main}"
WORK="${BENCH_DIR:-$(mktemp -d /tmp/nv-bench-pages-XXXXXX)}"
MODULES="$ROOT/node_modules"
[ -x "$BIN" ] || { echo "no binary at $BIN (build it first)"; exit 1; }
for tool in curl python3 node git; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
done
[ -d "$MODULES/playwright-core" ] || { echo "playwright-core is not installed (npm step)"; exit 1; }
OLD_JQUERY="$MODULES/.nv-vendor/jquery-1.8.3/package/tmp/jquery.js"
[ -f "$OLD_JQUERY" ] || { echo "jQuery 1.8.3 is not unpacked (npm step)"; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
enc() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }

SVC_PID=""
stop_service() {
  # unshare outlives a plain TERM; its KILL takes the service with it.
  if [ -n "$SVC_PID" ]; then kill -9 "$SVC_PID" 2>/dev/null || true; wait "$SVC_PID" 2>/dev/null || true; fi
  SVC_PID=""
}
cleanup() {
  stop_service
  [ -z "${BENCH_DIR:-}" ] && rm -rf "$WORK"
  return 0
}
trap cleanup EXIT

# The folder: FILES files of a few bytes with names of 12 to 20 characters.
mkdir -p "$WORK/data/many"
python3 - "$WORK/data/many" "$FILES" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
kinds = ["txt", "jpg", "docx", "pdf", "zip", "mp4", "bin"]
for i in range(n):
    with open(os.path.join(d, "report-%05d.%s" % (i, kinds[i % len(kinds)])), "w") as f:
        f.write("x" * (i % 100))
PY
URL_PATH="/file-management/?path=$(enc "C:$WORK/data/many")"

NS=()
unshare --pid --fork --kill-child --mount-proc true 2>/dev/null && NS=(unshare --pid --fork --kill-child --mount-proc)

# start_service DIR: the binary in DIR, logged in through the loopback login.
start_service() {
  local dir="$1"
  mkdir -p "$dir/conf"
  cp "$BIN" "$dir/norvane-service"
  PORT=$(free_port)
  cat >"$dir/conf/norvane.cfg" <<CFG
{"admin": {"webPort": $PORT, "loAuthLogin": true, "FileSwitch": true},
 "nvs": {"port": $(free_port)}, "log": {"ouput": "file", "level": "error"},
 "proxy": {"port": $(free_port), "switch": false}, "socks5": {"port": $(free_port), "switch": false},
 "dav": {"port": $(free_port), "flag": false}, "BRServer": {"port": $(free_port), "status": false},
 "p2pServer": {"serverListenPort": $(free_port), "serverStatus": false}, "user": []}
CFG
  (cd "$dir" && exec "${NS[@]}" ./norvane-service >"$dir/out.txt" 2>&1) &
  SVC_PID=$!
  for _ in $(seq 300); do curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break; sleep 0.1; done
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT$URL_PATH")
  [ "$code" = 200 ] || { echo "the listing answered $code"; cat "$dir/out.txt"; exit 1; }
}

# measure LABEL: prints the medians of RUNS page loads.
measure() {
  local label="$1" out server
  # The server's part: first byte and whole page over curl (median of RUNS).
  server=$(for _ in $(seq "$RUNS"); do
    curl -s -o /dev/null -w '%{time_starttransfer} %{time_total}\n' "http://127.0.0.1:$PORT$URL_PATH"; done |
    sort -g | awk '{ a[NR] = $0 } END { print a[int((NR + 1) / 2)] }')
  echo "$label server: first byte $(echo "$server" | awk '{ printf "%.0f", $1 * 1000 }') ms, whole page $(echo "$server" | awk '{ printf "%.0f", $2 * 1000 }') ms"
  runs=$(NODE_PATH="$MODULES" node "$ROOT/bench/pages_paint.mjs" "http://127.0.0.1:$PORT$URL_PATH" "$RUNS")
  out=$(echo "$runs" | tail -1)
  python3 - "$label" "$runs" <<'PY'
import json, sys
label, lines = sys.argv[1], [json.loads(l) for l in sys.argv[2].splitlines() if l.startswith("{")]
m, each = lines[-1], lines[:-1]
print("%-8s transferred %8.1f KB (page %8.1f KB, %d requests)  first paint %6.0f ms  "
      "first contentful paint %6.0f ms  first row %6.0f ms  all rows %6.0f ms  load %6.0f ms" %
      (label, m["bytes"] / 1000, m["html"] / 1000, m["requests"], m["firstPaint"], m["firstContentfulPaint"],
       m["firstRow"], m["allRows"], m["load"]))
def spread(key, scale=1, unit="ms"):
    xs = sorted(r[key] / scale for r in each)
    return "%s %.0f/%.0f/%.0f %s" % (key, xs[0], m[key] / scale, xs[-1], unit)
print("%-8s min/median/max: %s, %s, %s, %s" % (label, spread("firstPaint"), spread("firstRow"), spread("allRows"),
                                               spread("bytes", 1000, "KB")))
PY
  echo "$out" >"$WORK/$label.json"
}

echo "== file list of $FILES files, 1366x900, median of $RUNS loads"
# BASE_REF's pages and own scripts from git, with the published libraries it
# served: the same packages as the store, and jQuery 1.8.3 in its plain build.
mkdir -p "$WORK/base"
git -C "$ROOT" archive "$BASE_REF" static | tar -x -C "$WORK/base"
cp "$MODULES/bootstrap/dist/css/bootstrap.min.css" "$WORK/base/static/css/"
cp "$MODULES/bootstrap/dist/js/bootstrap.min.js" "$WORK/base/static/js/"
cp "$MODULES/jquery3/dist/jquery.min.js" "$WORK/base/static/js/jquery-3.3.1.min.js"
cp "$MODULES/jquery/dist/jquery.min.js" "$WORK/base/static/js/jquery.min.js"
cp "$MODULES/blueimp-md5/js/md5.min.js" "$WORK/base/static/js/md5.js"
cp "$OLD_JQUERY" "$WORK/base/static/js/jquery.js"
start_service "$WORK/base"
measure "$BASE_REF"
stop_service

start_service "$WORK/now"
measure "now"
stop_service

python3 - "$WORK/$BASE_REF.json" "$WORK/now.json" <<'PY'
import json, sys
a, b = (json.load(open(p)) for p in sys.argv[1:3])
print("ratio now/base: transferred %.2f, first paint %.2f, first contentful paint %.2f, first row %.2f, all rows %.2f" %
      (b["bytes"] / a["bytes"], b["firstPaint"] / a["firstPaint"], b["firstContentfulPaint"] / a["firstContentfulPaint"],
       b["firstRow"] / a["firstRow"], b["allRows"] / a["allRows"]))
print("goal: transferred under 1 MB: %s; first paint under 500 ms: %s" %
      ("met" if b["bytes"] < 1e6 else "not met", "met" if b["firstPaint"] < 500 else "not met"))
PY
