# Shared by the client tests: starts webdav_harness over a fresh folder and
# stops it on exit. Sets WORK, ROOT, PORT, URL.
set -euo pipefail
HARNESS="$1"
WORK="$(mktemp -d /tmp/davclient-XXXXXX)"
ROOT="$WORK/root"
mkdir -p "$ROOT"
"$HARNESS" "$ROOT" 0 >"$WORK/harness.out" 2>&1 &
HARNESS_PID=$!
cleanup() {
  kill "$HARNESS_PID" 2>/dev/null || true
  wait "$HARNESS_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
# The harness prints its port once it listens; a busy machine may take many
# seconds to start a sanitized program.
PORT=""
for _ in $(seq 1800); do
  PORT="$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$WORK/harness.out")"
  [ -n "$PORT" ] && break
  kill -0 "$HARNESS_PID" 2>/dev/null || break
  sleep 0.05
done
[ -n "$PORT" ] || { echo "harness did not start"; cat "$WORK/harness.out"; exit 1; }
URL="http://127.0.0.1:$PORT/"
