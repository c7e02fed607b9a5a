# What the benches that start norvane-service share; sourced, not run.
#   BIN=$(bench_binary "${1:-}")   the binary given, else an optimised build in
#                                  build-rel/ (configured and built when missing
#                                  or out of date, with the front-end packages;
#                                  figures from other builds are not worth quoting)
#   spread v1 v2 ...               "min/median/max" of the values
#   median < values                the median of the values, one a line
#   mib_rates MIB t1 t2 ...        MIB / t for each time t (seconds), one a line
#   free_port                      a free TCP port on loopback
#   get_rounds N URL_A URL_B       a GET of each (both must answer 200; warms the
#                                  page cache), then N rounds of both in turn: the
#                                  seconds in the arrays ROUNDS_A and ROUNDS_B
#   service_config PORT BASE [LEVEL]
#                                  a service configuration: the console on PORT,
#                                  the other listeners from BASE up and off, the
#                                  log on the console (at LEVEL when given)
#   dante_config PORT              a dante configuration on 127.0.0.1:PORT, no
#                                  authentication, loopback clients to anywhere
#   svc_pid PID                    the service's process id inside the PID
#                                  namespace that `unshare --fork` PID made

BENCH_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

bench_binary() {
  if [ -n "${1:-}" ]; then
    [ -x "$1" ] || { echo "no binary at $1" >&2; return 1; }
    echo "$1"
    return 0
  fi
  local dir="$BENCH_ROOT/build-rel"
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$BENCH_ROOT")}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
  # The front-end packages first (the console's store holds them), then a
  # configure every time (quick when nothing changed), so that packages
  # installed after the first configure reach the store.
  (source "$BENCH_ROOT/scripts/common.sh" && install_npm) >&2 || return 1
  cmake -S "$BENCH_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNV_TESTS=OFF >/dev/null || return 1
  # Quick when nothing changed; -j2 keeps a shared machine usable.
  cmake --build "$dir" -j "${BENCH_JOBS:-2}" --target norvane-service >&2 || return 1
  echo "$dir/norvane-service"
}

median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

spread() {
  printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { printf "%g/%g/%g", a[1], a[int((NR + 1) / 2)], a[NR] }'
}

mib_rates() {
  local mib=$1
  shift
  for t in "$@"; do awk -v s="$mib" -v t="$t" 'BEGIN { printf "%.0f\n", s / t }'; done
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

get_rounds() {
  local n=$1 a=$2 b=$3 u code
  for u in "$a" "$b"; do
    code=$(curl -s -o /dev/null -w '%{http_code}' "$u")
    [ "$code" = 200 ] || { echo "GET $u answered $code" >&2; return 1; }
  done
  ROUNDS_A=(); ROUNDS_B=()
  for _ in $(seq "$n"); do
    ROUNDS_A+=("$(curl -s -o /dev/null -w '%{time_total}' "$a")")
    ROUNDS_B+=("$(curl -s -o /dev/null -w '%{time_total}' "$b")")
  done
}

svc_pid() {
  local child=""
  for _ in $(seq 100); do
    child=$(cat "/proc/$1/task/$1/children" 2>/dev/null | awk '{ print $1 }')
    [ -n "$child" ] && break
    sleep 0.05
  done
  echo "${child:-$1}"
}

service_config() {
  python3 -c "
import json,sys
p=int(sys.argv[1]); b=int(sys.argv[2]); log={'ouput':'console'}
if sys.argv[3]: log['level']=sys.argv[3]
print(json.dumps({'admin':{'webPort':p,'loAuthLogin':True},'nvs':{'port':b},'log':log,
 'proxy':{'port':b+1,'switch':False},'socks5':{'port':b+2,'switch':False},'dav':{'port':b+3,'flag':False},
 'BRServer':{'port':b+4,'status':False},'p2pServer':{'serverListenPort':b+5,'serverStatus':False}}))" "$1" "$2" "${3:-}"
}

dante_config() {
  cat <<CONF
logoutput: /dev/null
internal: 127.0.0.1 port = $1
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
CONF
}
