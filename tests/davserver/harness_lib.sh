# Shared by the client tests: starts a WebDAV server over a fresh folder and
# stops it on exit. Sets WORK, ROOT, PORT, URL, and AUTH (curl's credentials
# option, empty without an account).
#   harness_lib.sh HARNESS              the test server, no authentication
#   harness_lib.sh --service BIN PROTO  a copy of the real program with its
#       WebDAV service on (PROTO http or https) and one account whose single
#       root is ROOT; clients sign in with DAV_USER and DAV_PASS.
set -euo pipefail
WORK="$(mktemp -d /tmp/davclient-XXXXXX)"
ROOT="$WORK/root"
mkdir -p "$ROOT"
# Made here, not by the server's redirection below: the wait reads it at
# once, and the started process may not have opened it yet.
: >"$WORK/harness.out"
AUTH=""
DAV_USER=davclient
DAV_PASS=Client-Pass-7
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
if [ "$1" = "--service" ]; then
  SCHEME="$3"
  SVC="$WORK/norvane"
  mkdir -p "$SVC/conf"
  cp "$2" "$SVC/norvane-service"
  if [ "$SCHEME" = https ]; then
    # The pair scripts/run makes for a fresh install.
    source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/tls_pair.sh"
    make_tls_pair "$SVC/conf" >/dev/null
  fi
  PORT="$(free_port)"
  python3 - "$SVC/conf/norvane.cfg" "$PORT" "$SCHEME" "$ROOT" "$DAV_USER" "$DAV_PASS" "$(free_port)" <<'PY'
import hashlib, json, socket, sys
path, port, scheme, root, user, password, web = sys.argv[1:]
def free():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); return s.getsockname()[1]
cfg = {
    "admin": {"webPort": int(web), "loAuthLogin": False},
    "nvs": {"port": free()},
    "log": {"ouput": "console", "level": "info"},
    "proxy": {"port": free(), "switch": False},
    "socks5": {"port": free(), "switch": False},
    "dav": {"port": int(port), "flag": True, "protocol": scheme},
    "BRServer": {"port": free(), "status": False},
    "p2pServer": {"serverListenPort": free(), "serverStatus": False},
    "user": [{"username": user, "password": hashlib.md5(password.encode()).hexdigest(), "IsAdmin": False,
              "webdavSwitch": True, "webdavDir": root, "readOnly": False, "webdavNoDeleteAtr": False}],
}
json.dump(cfg, open(path, "w"), indent=2)
PY
  (cd "$SVC" && exec ./norvane-service) >"$WORK/harness.out" 2>&1 &
  HARNESS_PID=$!
  AUTH="-k -u $DAV_USER:$DAV_PASS"
else
  SCHEME=http
  "$1" "$ROOT" 0 >"$WORK/harness.out" 2>&1 &
  HARNESS_PID=$!
fi
cleanup() {
  kill "$HARNESS_PID" 2>/dev/null || true
  wait "$HARNESS_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
# The server prints that it listens; a busy machine may take many seconds to
# start a sanitized program.
for _ in $(seq 1800); do
  if [ -n "$AUTH" ]; then
    grep -q "Dav Server run $PORT" "$WORK/harness.out" && break
  else
    PORT="$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$WORK/harness.out")"
    [ -n "$PORT" ] && break
  fi
  kill -0 "$HARNESS_PID" 2>/dev/null || break
  sleep 0.05
done
if [ -n "$AUTH" ]; then
  grep -q "Dav Server run $PORT" "$WORK/harness.out" || { echo "service did not start"; cat "$WORK/harness.out"; exit 1; }
else
  [ -n "$PORT" ] || { echo "harness did not start"; cat "$WORK/harness.out"; exit 1; }
fi
URL="$SCHEME://127.0.0.1:$PORT/"
