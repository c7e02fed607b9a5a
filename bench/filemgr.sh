#!/usr/bin/env bash
# File-manager read side next to its peers, run by hand:
#   bench/filemgr.sh [path/to/norvane-service]   (default: build-rel/norvane-service,
#                                                 built as Release when missing or out of date)
# 1. Download throughput of a 1 GiB file (download-file) next to nginx serving
#    the same file on loopback (MiB/s, higher is better; goal >= 0.9 of nginx).
# 2. Listing time of folders of 1,000, 10,000 and 100,000 files (ENTRIES;
#    the growth from one to the next shows whether the cost is linear) (file-management/api, newest
#    first: all rows and the first page) next to nginx's JSON autoindex of
#    the same folder (ms, lower is better; goals: the whole listing <= 1.0
#    times nginx's time, the first page <= 0.3 of the whole listing's); the
#    same in name order, whose first page looks only at its own rows. Each
#    form also shows the CPU time its server spends per answer (all
#    threads), and the page's CPU time beside the whole listing's.
# 3. gzip-folder of a tree of 22,000 small files next to `zip -qr` of the same
#    tree (s, lower is better; goal <= 1.0 of zip's time, size within 2%);
#    the archive must pass `unzip -t`.
# 4. Thumbnails per second of a 12-megapixel JPEG (get-thumbnail, width 100)
#    next to vipsthumbnail making the same thumbnails in one process (higher
#    is better).
# Every figure is min/median/max of its rounds; the rounds of a figure and
# its peer alternate, and the ratios come from the medians of the same run
# (the listing's also round by round).
# Environment: BENCH_DIR (work folder; default a new folder under /tmp),
# RUNS (default 5), SIZE_MB (default 1024), THUMBS (default 40), ZIP_FILES
# (default 22000), PARTS (the sections to run, default "download listing
# archive thumbnails"), BEFORE (another norvane-service: its gzip-folder is
# timed too, its rounds between this one's, and the ratio after/before
# printed; a change of allocator settings is judged by it), ENTRIES (the listing's folder sizes, default
# "1000 10000 100000"), CPUS (the cores of the service, nginx and curl,
# default 4,5).
# Runs in network and PID namespaces of its own.
set -euo pipefail

if [ -z "${NV_BENCH_NS:-}" ]; then
  exec env NV_BENCH_NS=1 unshare --pid --fork --mount-proc --net bash "$0" "$@"
fi
ip link set lo up

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
source "$ROOT/bench/lib.sh"
BIN="$(bench_binary "${1:-}")"
RUNS="${RUNS:-5}"
SIZE_MB="${SIZE_MB:-1024}"
THUMBS="${THUMBS:-40}"
ZIP_FILES="${ZIP_FILES:-22000}"
PARTS="${PARTS:-download listing archive thumbnails}"
BEFORE="${BEFORE:-}"
ENTRIES="${ENTRIES:-1000 10000 100000}"
PIN=(taskset -c "${CPUS:-4,5}")
WORK="${BENCH_DIR:-$(mktemp -d /tmp/nv-bench-filemgr-XXXXXX)}"
mkdir -p "$WORK"
chmod 755 "$WORK"   # nginx's workers read the files as an unprivileged user
# nginx comes from Debian when missing.
(source "$ROOT/scripts/common.sh" && install_apt "${BENCH_APT_PACKAGES[@]}") || echo "(could not install nginx)"
for tool in nginx curl python3 unshare; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
done

now() { date +%s.%N; }
enc() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
part() { [[ " $PARTS " == *" $1 "* ]]; }
# min/median/max of seconds, scaled by $1 (1000 for ms) and rounded to $2 decimals.
spread_scaled() {
  local k=$1 d=$2; shift 2
  spread $(printf '%s\n' "$@" | awk -v k="$k" -v d="$d" '{ printf "%.*f\n", d, $1 * k }')
}

NS_PIDS=(); NGINX_PID=""
cleanup() {
  # unshare --kill-child: its KILL takes the service with it.
  for p in "${NS_PIDS[@]}"; do kill -9 "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  [ -z "${BENCH_DIR:-}" ] && rm -rf "$WORK"
  return 0
}
trap cleanup EXIT

# The service, logged in through the loopback login (root "/"), in a PID
# namespace of its own: it refuses to start beside another norvane-service.
# BEFORE's copy, when given, the same way in a folder of its own.
mkdir -p "$WORK/data/many" "$WORK/pics"
start_service() {  # binary folder: starts it, its console port in SERVICE_PORT once it answers
  local bin=$1 dir=$2 port
  mkdir -p "$dir/conf"
  cp "$bin" "$dir/norvane-service"
  port=$(free_port)
  cat >"$dir/conf/norvane.cfg" <<CFG
{"admin": {"webPort": $port, "loAuthLogin": true, "FileSwitch": true, "tmpStorage": "$dir/tmpStorage"},
 "nvs": {"port": $(free_port)}, "log": {"ouput": "file", "level": "error"},
 "proxy": {"port": $(free_port), "switch": false}, "socks5": {"port": $(free_port), "switch": false},
 "dav": {"port": $(free_port), "flag": false}, "BRServer": {"port": $(free_port), "status": false},
 "p2pServer": {"serverListenPort": $(free_port), "serverStatus": false}, "user": []}
CFG
  (cd "$dir" && exec "${PIN[@]}" unshare --pid --fork --kill-child --mount-proc ./norvane-service >"$dir/out.txt" 2>&1) &
  NS_PIDS+=($!)
  SERVICE_PORT=$port
  for _ in $(seq 300); do curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0; sleep 0.1; done
  echo "the service in $dir did not come up"; cat "$dir/out.txt"; exit 1
}
start_service "$BIN" "$WORK/svc"; PORT=$SERVICE_PORT
BPORT=""
if [ -n "$BEFORE" ]; then start_service "$BEFORE" "$WORK/before"; BPORT=$SERVICE_PORT; fi

NPORT=$(free_port)
mkdir -p "$WORK/nginx/logs"
cat >"$WORK/nginx/nginx.conf" <<CFG
daemon off; worker_processes 1; pid $WORK/nginx/nginx.pid; error_log $WORK/nginx/logs/error.log;
events { worker_connections 64; }
http { access_log off; sendfile on; tcp_nopush on;
  client_body_temp_path $WORK/nginx/body; proxy_temp_path $WORK/nginx/proxy; fastcgi_temp_path $WORK/nginx/fcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi; scgi_temp_path $WORK/nginx/scgi;
  server { listen 127.0.0.1:$NPORT; root $WORK/data; location /many { autoindex on; autoindex_format json; } } }
CFG
"${PIN[@]}" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$NPORT/" && break; sleep 0.1; done

if part download; then
  echo "== download of a ${SIZE_MB} MiB file ($RUNS rounds, MiB/s min/median/max; higher is better)"
  head -c $((SIZE_MB << 20)) /dev/urandom >"$WORK/data/big.bin"
  get_rounds "$RUNS" "http://127.0.0.1:$PORT/download-file/?path=$(enc "C:$WORK/data/big.bin")" \
    "http://127.0.0.1:$NPORT/big.bin"
  nv_t=("${ROUNDS_A[@]}"); ng_t=("${ROUNDS_B[@]}")
  printf '  %-28s %s MiB/s\n' "norvane download-file" "$(spread $(mib_rates "$SIZE_MB" "${nv_t[@]}"))"
  printf '  %-28s %s MiB/s\n' "nginx" "$(spread $(mib_rates "$SIZE_MB" "${ng_t[@]}"))"
  awk -v a="$(printf '%s\n' "${nv_t[@]}" | median)" -v b="$(printf '%s\n' "${ng_t[@]}" | median)" 'BEGIN {
    printf "  throughput norvane/nginx %.2f (goal >= 0.9; higher is better)\n", b / a }'
  rm -f "$WORK/data/big.bin"
fi

# CPU time in ns (all threads, user and system) so far of the server that
# answers a listing form (the service, or nginx's worker), in CPU_NS. The
# process's own CPU clock keeps the time of threads that have ended (the
# kernel's I/O workers come and go), which a sum over its threads would
# lose; one reader of it answers every sample, as a program started for
# each would take longer than the listing it measures.
coproc CPU_CLOCK { exec python3 -u -c '
import sys, time
for pid in sys.stdin:
    print(time.clock_gettime_ns(((~int(pid)) << 3) | 2))'; }
cpu_ns() {
  local pid
  if [ "$1" = nginx ]; then pid=$NGINX_WORKER; else pid=$SVC_PID; fi
  echo "$pid" >&"${CPU_CLOCK[1]}"
  read -r CPU_NS <&"${CPU_CLOCK[0]}"
}
list_folder() {  # entries
  local n=$1
  echo "== listing of a folder of $n files, newest first ($RUNS rounds, ms min/median/max; lower is better)"
  mkdir -p "$WORK/data/many$n"
  (cd "$WORK/data/many$n" && seq -f 'file%06g.txt' "$n" | xargs touch)
  chmod 755 "$WORK/data/many$n"
  MANY="$(enc "C:$WORK/data/many$n")"
  declare -A URL=(
    [all]="http://127.0.0.1:$PORT/file-management/api?path=$MANY&sort=6"
    [page1]="http://127.0.0.1:$PORT/file-management/api?path=$MANY&sort=6&page=1"
    [allname]="http://127.0.0.1:$PORT/file-management/api?path=$MANY&sort=1"
    [page1name]="http://127.0.0.1:$PORT/file-management/api?path=$MANY&sort=1&page=1"
    [nginx]="http://127.0.0.1:$NPORT/many$n/")
  FORMS=(all page1 allname page1name nginx)
  declare -A LT
  for form in "${FORMS[@]}"; do
    curl -s -o /dev/null "${URL[$form]}"  # warm-up
    LT[$form]=""
  done
  rows=$(curl -s "${URL[page1]}" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)["file"]))')
  [ "$rows" = 20 ] || { echo "page=1 answered $rows rows"; exit 1; }
  local r_all=() r_name=() r_page=() r_cpu=()
  declare -A LC
  for _ in $(seq "$RUNS"); do
    declare -A T=() C=()
    for form in "${FORMS[@]}"; do
      local c0
      cpu_ns "$form"
      c0=$CPU_NS
      T[$form]="$("${PIN[@]}" curl -s -o /dev/null -w '%{time_total}' "${URL[$form]}")"
      cpu_ns "$form"
      C[$form]=$((CPU_NS - c0))
      LT[$form]+="${T[$form]} "
      LC[$form]+="$(awk -v c="${C[$form]}" 'BEGIN { printf "%.2f", c / 1e6 }') "
    done
    r_cpu+=("$(awk -v a="${C[page1]}" -v b="${C[all]}" 'BEGIN { printf "%.2f", a / b }')")
    r_all+=("$(awk -v a="${T[all]}" -v b="${T[nginx]}" 'BEGIN { printf "%.2f", a / b }')")
    r_name+=("$(awk -v a="${T[allname]}" -v b="${T[nginx]}" 'BEGIN { printf "%.2f", a / b }')")
    r_page+=("$(awk -v a="${T[page1]}" -v b="${T[all]}" 'BEGIN { printf "%.2f", a / b }')")
  done
  declare -A LM
  for form in "${FORMS[@]}"; do
    # shellcheck disable=SC2086
    LM[$form]=$(printf '%s\n' ${LT[$form]} | median)
    # shellcheck disable=SC2086
    printf '  %-28s %s ms   CPU %s ms\n' "$(case $form in all) echo "norvane, all rows";; page1) echo "norvane, page=1 (20 rows)";;
      allname) echo "norvane, all rows, by name";; page1name) echo "norvane, page=1, by name";;
      nginx) echo "nginx JSON autoindex";; esac)" "$(spread_scaled 1000 1 ${LT[$form]})" "$(spread ${LC[$form]})"
  done
  awk -v a="${LM[all]}" -v p="${LM[page1]}" -v n="${LM[nginx]}" -v an="${LM[allname]}" -v pn="${LM[page1name]}" 'BEGIN {
    printf "  whole listing / nginx %.2f (goal <= 1.0)   page=1 / whole listing %.2f (goal <= 0.3); lower is better\n", a/n, p/a
    printf "  by name: whole listing / nginx %.2f   page=1 / whole listing %.2f\n", an/n, pn/an }'
  echo "  round by round, min/median/max: whole listing / nginx $(spread "${r_all[@]}"), by name $(spread "${r_name[@]}"); page=1 / whole listing $(spread "${r_page[@]}")"
  echo "  CPU time, page=1 / whole listing, round by round: $(spread "${r_cpu[@]}") (what the page costs beside the whole, whatever the load)"
  GROWTH+=("$n ${LM[all]} ${LM[nginx]}")
}
if part listing; then
  SVC_PID=$(svc_pid "$NS_PID")
  NGINX_WORKER=$(awk '{ print $1 }' "/proc/$NGINX_PID/task/$NGINX_PID/children")
  GROWTH=()
  for n in $ENTRIES; do list_folder "$n"; done
  echo "  growth of the whole listing, from each size to the next (entries, norvane, nginx):"
  printf '%s\n' "${GROWTH[@]}" | awk 'NR > 1 { printf "    %d -> %d entries: x%.1f entries, norvane x%.1f, nginx x%.1f\n", n, $1, $1 / n, $2 / a, $3 / b }
    { n = $1; a = $2; b = $3 }'
fi

if part archive; then
  echo "== gzip-folder of $ZIP_FILES small files next to zip -qr ($RUNS rounds, s min/median/max; lower is better)"
  # A tree like a source checkout: 100 files a folder, 64 B to 16 KiB of
  # text each (words of a small vocabulary), the same tree on every run.
  python3 - "$WORK/data/tree" "$ZIP_FILES" <<'PY'
import os, random, sys
top, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz_") for _ in range(rnd.randint(2, 10))) for _ in range(400)]
for i in range(n):
    d = os.path.join(top, f"d{i // 100:04}")
    if i % 100 == 0:
        os.makedirs(d, exist_ok=True)
    size = int(64 * (256 ** rnd.random()))
    parts, length = [], 0
    while length < size:
        w = rnd.choice(words) + rnd.choice("  \n;(),.")
        parts.append(w); length += len(w)
    with open(os.path.join(d, f"f{i:05}.txt"), "w") as f:
        f.write("".join(parts)[:size])
PY
  TREE_MIB=$(du -sm --apparent-size "$WORK/data/tree" | cut -f1)
  zip_nv() {  # [port]: prints the seconds; leaves the archive's path in $WORK/nv-zip
    local t0 t1 reply
    t0=$(now)
    reply=$(curl -s --data-urlencode "path=C:$WORK/data/tree" "http://127.0.0.1:${1:-$PORT}/gzip-folder")
    t1=$(now)
    python3 -c 'import json, sys; r = json.loads(sys.argv[1]); assert r["errCode"] == 0, r; print(r["errMsg"])' \
      "$reply" | sed 's/^[A-Za-z]://' >"$WORK/nv-zip"
    awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
  }
  zip_peer() {
    local t0 t1
    rm -f "$WORK/peer.zip"
    t0=$(now); (cd "$WORK/data" && zip -qr "$WORK/peer.zip" tree); t1=$(now)
    awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
  }
  zip_nv >/dev/null; zip_peer >/dev/null   # warm-up: the tree in the page cache
  [ -n "$BPORT" ] && zip_nv "$BPORT" >/dev/null
  rm -rf "$WORK/svc/tmpStorage"/*/* "$WORK/before/tmpStorage"/*/*
  za=(); zb=(); zc=()
  for _ in $(seq "$RUNS"); do
    za+=("$(zip_nv)")
    NV_ZIP="$(cat "$WORK/nv-zip")"
    NV_BYTES=$(stat -c %s "$NV_ZIP")
    rm -rf "$(dirname "$NV_ZIP")"
    zb+=("$(zip_peer)")
    if [ -n "$BPORT" ]; then
      zc+=("$(zip_nv "$BPORT")")
      rm -rf "$(dirname "$(cat "$WORK/nv-zip")")"
    fi
  done
  PEER_BYTES=$(stat -c %s "$WORK/peer.zip")
  # The last archive of the service once more, kept for the checks.
  zip_nv >/dev/null
  NV_ZIP="$(cat "$WORK/nv-zip")"
  unzip -tq "$NV_ZIP" >/dev/null || { echo "unzip -t refused the service's archive"; exit 1; }
  entries=$(unzip -Z1 "$NV_ZIP" | wc -l)
  printf '  %-28s %s s   %d bytes, %d entries\n' "norvane gzip-folder" "$(spread_scaled 1 3 "${za[@]}")" "$NV_BYTES" "$entries"
  printf '  %-28s %s s   %d bytes\n' "zip -qr" "$(spread_scaled 1 3 "${zb[@]}")" "$PEER_BYTES"
  if [ -n "$BPORT" ]; then
    printf '  %-28s %s s\n' "before gzip-folder" "$(spread_scaled 1 3 "${zc[@]}")"
    # Round by round too: a round's two archives are made one after the
    # other, so a load that comes and goes weighs on both alike.
    ratios=()
    for i in "${!za[@]}"; do ratios+=("$(awk -v a="${za[$i]}" -v c="${zc[$i]}" 'BEGIN { printf "%.3f\n", a / c }')"); done
    awk -v a="$(printf '%s\n' "${za[@]}" | median)" -v c="$(printf '%s\n' "${zc[@]}" | median)" -v r="$(spread "${ratios[@]}")" 'BEGIN {
      printf "  time after/before %.3f of the medians, %s by round (goal <= 1.10; lower is better)\n", a / c, r }'
  fi
  awk -v a="$(printf '%s\n' "${za[@]}" | median)" -v b="$(printf '%s\n' "${zb[@]}" | median)" \
      -v sa="$NV_BYTES" -v sb="$PEER_BYTES" -v mib="$TREE_MIB" 'BEGIN {
    printf "  time norvane/zip %.2f (goal <= 1.0; lower is better)   size norvane/zip %.3f (goal within 2%%)   tree %d MiB\n",
      a / b, sa / sb, mib }'
  rm -rf "$(dirname "$NV_ZIP")" "$WORK/peer.zip" "$WORK/data/tree"
fi
echo "load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"

part thumbnails || exit 0
if ! command -v vipsthumbnail >/dev/null || ! command -v vips >/dev/null; then
  echo "== thumbnails skipped: vips is not installed"; exit 0
fi
echo "== thumbnails of a 12-megapixel JPEG ($THUMBS a round, $RUNS rounds, thumbnails/s min/median/max; higher is better)"
vips gaussnoise "$WORK/pics/noise.v" 4000 3000
vips bandjoin "$WORK/pics/noise.v $WORK/pics/noise.v $WORK/pics/noise.v" "$WORK/pics/big.jpg[Q=90]"
urls=(); files=()
for i in $(seq "$THUMBS"); do
  urls+=("http://127.0.0.1:$PORT/get-thumbnail/big.jpg?path=$(enc "C:$WORK/pics/big.jpg")&width=100" -o /dev/null)
  cp "$WORK/pics/big.jpg" "$WORK/pics/c$i.jpg"; files+=("$WORK/pics/c$i.jpg")
done
ta=(); tb=()
for _ in $(seq "$RUNS"); do
  t0=$(now); curl -s "${urls[@]}"; t1=$(now)
  t2=$(now); vipsthumbnail -s 100 -o "$WORK/pics/tn_%s.jpg[Q=80]" "${files[@]}"; t3=$(now)
  ta+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
  tb+=("$(awk -v a="$t2" -v b="$t3" 'BEGIN { print b - a }')")
done
printf '  %-28s %s /s\n' "norvane get-thumbnail" "$(spread $(mib_rates "$THUMBS" "${ta[@]}"))"
printf '  %-28s %s /s\n' "vipsthumbnail" "$(spread $(mib_rates "$THUMBS" "${tb[@]}"))"
awk -v a="$(printf '%s\n' "${ta[@]}" | median)" -v b="$(printf '%s\n' "${tb[@]}" | median)" 'BEGIN {
  printf "  rate norvane/vipsthumbnail %.2f (higher is better)\n", b / a }'
