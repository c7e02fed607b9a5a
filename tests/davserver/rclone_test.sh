#!/bin/bash
# rclone sync of a small tree to the WebDAV server and back, rclone check clean
# both ways, the tree on the server byte for byte; then a change and a deletion
# synced again.
source "$(dirname "$0")/harness_lib.sh" "$@"
cd "$WORK"
fail() { echo "FAIL: $*"; exit 1; }
export RCLONE_CONFIG="$WORK/rclone.conf"
: >"$RCLONE_CONFIG"
export RCLONE_CONFIG_DAV_TYPE=webdav RCLONE_CONFIG_DAV_URL="$URL" RCLONE_CONFIG_DAV_VENDOR=other
if [ -n "$AUTH" ]; then
  export RCLONE_CONFIG_DAV_USER="$DAV_USER" RCLONE_CONFIG_DAV_PASS="$(rclone obscure "$DAV_PASS")"
fi
RC=(rclone --no-check-certificate --contimeout 60s --timeout 120s -q)
mkdir -p src/deep/er back
printf 'alpha\n' >src/a.txt
printf 'beta with blanks\n' >"src/deep/b c.txt"
head -c 300000 /dev/urandom >src/deep/er/blob.bin
: >src/empty.txt
timeout 300 "${RC[@]}" sync src dav:tree || fail "sync up"
timeout 300 "${RC[@]}" check --download src dav:tree || fail "check after sync up"
diff -r src "$ROOT/tree" || fail "server tree differs"
timeout 300 "${RC[@]}" sync dav:tree back || fail "sync down"
diff -r src back || fail "tree read back differs"
printf 'alpha 2\n' >src/a.txt
rm "src/deep/b c.txt"
timeout 300 "${RC[@]}" sync src dav:tree || fail "second sync"
timeout 300 "${RC[@]}" check --download src dav:tree || fail "check after second sync"
[ ! -e "$ROOT/tree/deep/b c.txt" ] || fail "deleted file still on the server"
cmp -s src/a.txt "$ROOT/tree/a.txt" || fail "changed file"
echo "rclone: all steps passed"
