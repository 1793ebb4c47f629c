#!/usr/bin/env bash
# The "webdav" npm client (tests/interop/node, pinned by its lock file) against the real
# executable over HTTPS; afterwards the hosted folder must equal the tree the client
# session expects, byte for byte.
set -euo pipefail
binary=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/serve.sh"

if [[ ! -d $here/node/node_modules/webdav ]]; then
  echo "FAIL: tests/interop/node has no node_modules; run scripts/setup (npm ci)" >&2
  exit 1
fi

start_server "$binary" https
mkdir -p "$WORK/expected"
timeout 120 node "$here/node/flow.mjs" "https://127.0.0.1:$PORT/dav/" "$CACERT" "$WORK/expected"

sums() { (cd "$1" && find . -path ./.tolvo-server -prune -o -type f -print0 | sort -z | xargs -0 -r sha256sum); }
dirs() { (cd "$1" && find . -path ./.tolvo-server -prune -o -type d -print | sort); }
diff <(sums "$WORK/expected") <(sums "$FOLDER") >&2 || { echo "FAIL: hosted files differ" >&2; exit 1; }
diff <(dirs "$WORK/expected") <(dirs "$FOLDER") >&2 || { echo "FAIL: hosted folders differ" >&2; exit 1; }
if ls "$FOLDER/.tolvo-server" | grep -qi '^upload-'; then
  echo "FAIL: stage entries left" >&2
  exit 1
fi
grep -q '"proj/moved-copy.bin":\[{"XMLName":{"Space":"urn:example:interop","Local":"rating"}' \
  "$FOLDER/.tolvo-server/properties.json" || { echo "FAIL: copied property not stored" >&2; exit 1; }

stop_server
echo "webdav npm client: all checks passed"
