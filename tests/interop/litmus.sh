#!/usr/bin/env bash
# Runs the litmus WebDAV suite against the real executable over HTTP and HTTPS. The
# failures that the server's policy gives on purpose are listed in README.md; any
# other failure, or a missing expected one, fails the test.
set -euo pipefail
binary=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/serve.sh"

expected="copy_overwrite copy_coll copy_shallow move move_coll cond_put complex_cond_put lock_collection owner_modify"

for mode in http https; do
  start_server "$binary" "$mode"
  out=$WORK/litmus-$mode.log
  # litmus stops at the first suite with a failure, so each suite runs on its own.
  for suite in basic copymove props locks http; do
    (cd "$WORK" && TESTS=$suite timeout 300 litmus "$SCHEME://127.0.0.1:$PORT/dav/" editor s3cret >> "$out" 2>&1) || true
  done
  failed=$(grep -a -o '[0-9]*\. [a-z_]*\.* *FAIL' "$out" | awk '{print $2}' | tr -d '.' | sort -u | tr '\n' ' ')
  want=$(echo "$expected" | tr ' ' '\n' | sort -u | tr '\n' ' ')
  suites=$(grep -a -c '<- summary' "$out" || true)
  echo "$mode: $suites suites, failed: $failed"
  if [[ $suites -lt 5 || $failed != "$want" ]]; then
    echo "litmus over $mode: expected failures [$want], got [$failed] in $suites suites" >&2
    grep -a -E 'FAIL|summary' "$out" >&2 || true
    exit 1
  fi
  stop_server
done
