#!/bin/bash
# litmus against the test server: basic, copymove and http must pass in full; props
# and locks may fail only in the tests listed here, each refused by design:
#   props  propset, propmanyns, propget: no file keeps dead properties, so every
#          PROPPATCH of a property outside the live table answers 403.
#   locks  owner_modify (twice): the same PROPPATCH refusal, on a locked file;
#          lock_shared: only exclusive write locks exist (501);
#          fail_complex_cond_put: the lock system reads only the state token of
#          a condition, not its entity tag.
source "$(dirname "$0")/harness_lib.sh"
declare -A EXPECTED=(
  [basic]=""
  [copymove]=""
  [props]="propget propmanyns propset"
  [locks]="fail_complex_cond_put lock_shared owner_modify owner_modify"
  [http]=""
)
status=0
cd "$WORK"
for group in basic copymove props locks http; do
  out="$(TESTS="$group" timeout 300 litmus "$URL" 2>&1 | tr '\r' '\n' || true)"
  echo "$out" | grep -E "summary for" || { echo "$out"; status=1; continue; }
  failed="$(echo "$out" | sed -n 's/^ *[0-9]*\. \([a-z_0-9]*\)\.*.* FAIL.*/\1/p' | sort | tr '\n' ' ' | sed 's/ $//')"
  if [ "$failed" != "${EXPECTED[$group]}" ]; then
    echo "$group: failed [$failed], expected [${EXPECTED[$group]}]"
    echo "$out"
    status=1
  fi
done
exit $status
