#!/bin/bash
# golden_check.sh GOLDEN RECORDER [OPTION...] BIN: runs the answer recorder
# RECORDER against the program BIN in its golden mode (NV_GOLDEN=1: only the
# answers that depend on rendering alone, gzip bodies unpacked, values of the
# run masked) and compares what it recorded with the golden answers GOLDEN
# (a file, or a folder of files) byte for byte. The answers of the fast paths
# (row writers, list-section writer, file serving) must stay those that the
# general mechanisms gave when the goldens were made. With NV_UPDATE_GOLDEN=1
# the recording replaces GOLDEN instead:
#   scripts/update-goldens
set -euo pipefail
GOLDEN="$1"
RECORDER="$2"
shift 2
OUT="$(mktemp -d "${TMPDIR:-/tmp}/nv-golden-XXXXXX")"
trap 'rm -rf "$OUT"' EXIT
# Inside the test's own namespaces already (cmake/nv.cmake): the recorder
# need not make its own.
if [ "${NV_TESTS_ISOLATED:-}" = ON ]; then export NV_RECORD_INSIDE=1; fi
NV_GOLDEN=1 bash "$RECORDER" "$@" "$OUT/answers"
if [ "${NV_UPDATE_GOLDEN:-}" = 1 ]; then
  rm -rf "$GOLDEN"
  mkdir -p "$(dirname "$GOLDEN")"
  cp -r "$OUT/answers" "$GOLDEN"
  echo "golden answers written to $GOLDEN"
  exit 0
fi
if ! diff -r -u "$GOLDEN" "$OUT/answers" >"$OUT/diff"; then
  echo "the answers differ from the golden ones in $GOLDEN (first 200 lines of the difference):"
  head -n 200 "$OUT/diff"
  echo "(if the change is meant, scripts/update-goldens records them anew)"
  exit 1
fi
echo "every answer equals its golden one ($GOLDEN)"
