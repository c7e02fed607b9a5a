#!/bin/bash
# cadaver scripted through mkcol, put, ls, copy, move, lock, unlock and get;
# while cadaver holds the lock another client's PUT is refused.
# Also run through the real program's gate ("--service BIN http"), signed in
# from a .netrc.
source "$(dirname "$0")/harness_lib.sh" "$@"
cd "$WORK"
if [ -n "$AUTH" ]; then
  export HOME="$WORK"
  printf 'machine 127.0.0.1 login %s password %s\n' "$DAV_USER" "$DAV_PASS" >"$HOME/.netrc"
  chmod 600 "$HOME/.netrc"
fi
printf 'local file\n' >local.txt
run() { printf '%s\nquit\n' "$1" | timeout 300 cadaver "$URL" 2>&1; }
fail() { echo "FAIL: $*"; echo "$out"; exit 1; }
# Checks read the text from a here-string: `echo | grep -q` under pipefail
# fails when grep has its match and exits before echo has written the rest.

out="$(run $'mkcol dir\nput local.txt dir/a.txt\ncopy dir/a.txt dir/b.txt\nmove dir/b.txt dir/c.txt\nls dir')"
[ "$(echo "$out" | grep -c 'succeeded')" -eq 5 ] || fail "first session"
grep -Eq '^ +a\.txt +11 ' <<<"$out" || fail "ls shows a.txt"
grep -Eq '^ +c\.txt +11 ' <<<"$out" || fail "ls shows c.txt"
grep -Eq '^ +b\.txt' <<<"$out" && fail "b.txt was moved away"
cmp -s local.txt "$ROOT/dir/c.txt" || fail "copied and moved content"

# Hold a lock in one cadaver session while another client writes.
mkfifo commands
timeout 300 stdbuf -oL -eL cadaver "$URL" <commands >session.out 2>&1 &
CAD=$!
exec 3>commands
echo "lock dir/c.txt" >&3
# Wait for cadaver to report the lock (its output line-buffered). Polling
# with a changing request instead (a MKCOL, say) races with the LOCK: the
# changing request holds a lock of its own on the file while it runs, and a
# LOCK that comes in that moment is refused with 423 as the server must.
for _ in $(seq 1800); do
  grep -q "Locking \`dir/c.txt':" session.out && break
  sleep 0.05
done
mkcol="$(curl $AUTH -s -o /dev/null -w '%{http_code}' -X MKCOL "${URL}dir/c.txt")"
code="$(curl $AUTH -s -o /dev/null -w '%{http_code}' -X PUT --data-binary other "${URL}dir/c.txt")"
printf 'unlock dir/c.txt\nget dir/c.txt got.txt\nls\nquit\n' >&3
exec 3>&-
wait "$CAD" || true
out="$(cat session.out)"
[ "$mkcol" = 423 ] || fail "MKCOL under a lock answered $mkcol"
[ "$code" = 423 ] || fail "PUT under a lock answered $code"
grep -q "Locking \`dir/c.txt': succeeded" <<<"$out" || fail "lock"
grep -q "Unlocking \`dir/c.txt': succeeded" <<<"$out" || fail "unlock"
grep -Eq '^Coll: +dir' <<<"$out" || fail "ls of the top shows dir"
cmp -s local.txt got.txt || fail "get gives the uploaded content"
[ "$(curl $AUTH -s -o /dev/null -w '%{http_code}' -X PUT --data-binary other "${URL}dir/c.txt")" = 201 ] || fail "PUT after unlock"
echo "cadaver: all steps passed"
