#!/bin/bash
# litmus against the test server: basic, copymove and http must pass in full; props
# and locks must fail in exactly the tests listed here, each refused by design:
#   props  propset, propmanyns: no file keeps dead properties, so every PROPPATCH
#          of a property outside the live table answers 403; propget: the value
#          that propmanyns could not set is then missing.
#   locks  owner_modify (twice): the same PROPPATCH refusal, on a locked file;
#          lock_shared: only exclusive write locks exist (501).
# Any other failure, or a listed one that passes, fails this test.
# Also run through the real program's gate ("--service BIN http|https"), signed in.
source "$(dirname "$0")/harness_lib.sh" "$@"
CREDS=()
[ -n "$AUTH" ] && CREDS=("$DAV_USER" "$DAV_PASS")
declare -A EXPECTED=(
  [basic]=""
  [copymove]=""
  [props]="propget propmanyns propset"
  [locks]="lock_shared owner_modify owner_modify"
  [http]=""
)
status=0
cd "$WORK"
for group in basic copymove props locks http; do
  out="$(TESTS="$group" timeout 300 litmus "$URL" "${CREDS[@]}" 2>&1 | tr '\r' '\n' || true)"
  summary="$(echo "$out" | grep -E "^<- summary for \`$group'" || true)"
  [ -n "$summary" ] || { echo "$group: no summary"; echo "$out"; status=1; continue; }
  echo "$summary"
  # A test that warned reports its result on a line of dots without its name:
  # take the name from the line that opened the test.
  failed="$(echo "$out" | awk '
    match($0, /^ *[0-9]+\. [a-z_0-9]+/) { split(substr($0, RSTART, RLENGTH), p, ". "); name = p[2] }
    / FAIL/ && name != "" { print name; name = "" }' | sort | tr '\n' ' ' | sed 's/ $//')"
  nfailed="$(echo "$summary" | sed -n 's/.* \([0-9]*\) failed.*/\1/p')"
  want="${EXPECTED[$group]}"
  nwant=$(echo "$want" | wc -w)
  if [ "$failed" != "$want" ] || [ "$nfailed" != "$nwant" ]; then
    echo "$group: failed [$failed] ($nfailed in the summary), expected [$want] ($nwant)"
    echo "$out"
    status=1
  fi
done
exit $status
