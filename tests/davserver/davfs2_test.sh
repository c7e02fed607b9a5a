#!/bin/bash
# davfs2 mounts the WebDAV server, a tree is copied in, read back byte for byte
# from the server's folder and from a fresh mount, and unmounted. Skips (and
# says why) where no FUSE device or no mount is possible.
source "$(dirname "$0")/harness_lib.sh" "$@"
cd "$WORK"
fail() { echo "FAIL: $*"; exit 1; }
skip() { echo "SKIPPED: $*"; exit 0; }
[ -c /dev/fuse ] || skip "no /dev/fuse"
command -v mount.davfs >/dev/null || skip "mount.davfs is not installed"
[ "$(id -u)" -eq 0 ] || skip "mounting needs root"
MNT="$WORK/mnt"
mkdir -p "$MNT"
printf '%s %s %s\n' "$URL" "$DAV_USER" "$DAV_PASS" >"$WORK/secrets"
chmod 600 "$WORK/secrets"
printf 'secrets %s\nuse_locks 1\ntrust_server_cert %s\nask_auth 0\n' \
  "$WORK/secrets" "$WORK/cert.pem" >"$WORK/davfs2.conf"
[ -f "$WORK/norvane/conf/cert.pem" ] && cp "$WORK/norvane/conf/cert.pem" "$WORK/cert.pem"
unmount() { umount "$MNT" 2>/dev/null || true; }
trap 'unmount; cleanup' EXIT
domount() { timeout 120 mount -t davfs -o "conf=$WORK/davfs2.conf" "$URL" "$MNT" </dev/null; }
if ! out="$(domount 2>&1)"; then
  case "$out" in
    *"permission denied"*|*"Operation not permitted"*|*"can't open fuse"*|*"No such device"*) skip "mount refused: $out" ;;
  esac
  fail "mount: $out"
fi
mkdir -p tree/sub/deeper
printf 'first\n' >tree/one.txt
printf 'second file\n' >"tree/sub/two words.txt"
head -c 500000 /dev/urandom >tree/sub/deeper/blob.bin
FILES=(one.txt "sub/two words.txt" sub/deeper/blob.bin)
# Files by name: folder listings through FUSE answer EINVAL on some hosts
# (the same against the plain test server), so the tree is walked here.
mkdir -p "$MNT/tree/sub/deeper" || fail "mkdir through the mount"
for f in "${FILES[@]}"; do cp "tree/$f" "$MNT/tree/$f" || fail "copy in $f"; done
for f in "${FILES[@]}"; do cmp "tree/$f" "$MNT/tree/$f" || fail "read back $f through the mount"; done
umount "$MNT" || fail "unmount"
diff -r tree "$ROOT/tree" || fail "server folder after unmount"
domount >/dev/null 2>&1 || fail "second mount"
for f in "${FILES[@]}"; do cmp "tree/$f" "$MNT/tree/$f" || fail "read back $f through a fresh mount"; done
ls "$MNT/tree" >/dev/null 2>&1 || echo "note: listing a folder through the mount failed on this host"
umount "$MNT" || fail "second unmount"
echo "davfs2: all steps passed"
