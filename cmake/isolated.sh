#!/bin/sh
# Runs a test, inside the namespaces unshare made for it where the machine
# allows them (cmake/nv.cmake).
#   --net          brings up the loopback interface of the test's own network
#   --tmp-root D   gives the test an empty temporary folder of its own below D
#                  (TMPDIR), removed when it ends: tests in PID namespaces of
#                  their own all have the same process numbers, so names made
#                  from them would otherwise meet in the shared one.
tmp_root=
while :; do
  case "$1" in
    --net) shift; ip link set lo up || exit 1 ;;
    --tmp-root) tmp_root=$2; shift 2 ;;
    *) break ;;
  esac
done
[ -n "$tmp_root" ] || exec "$@"
mkdir -p "$tmp_root" && tmp=$(mktemp -d "$tmp_root/test-XXXXXX") || exit 1
TMPDIR=$tmp "$@"
rc=$?
rm -rf "$tmp" 2>/dev/null
exit $rc
