#!/usr/bin/env bash
# rclone against the real executable over HTTPS: copy, sync, check, server-side copy and
# move, and purge of a tree that holds a 256 MiB file; after each step the hosted folder
# must hold exactly the expected files, byte for byte.
set -euo pipefail
binary=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/serve.sh"

start_server "$binary" https
conf=$WORK/rclone.conf
rclone_conf "$conf"
log=$WORK/rclone.log
# rclone's own retries stay on: two of its parallel transfers may race to create the same
# folder, and the loser's 423 (a running change holds the path) is retried by rclone.
rc() {
  timeout 120 rclone --config "$conf" --ca-cert "$CACERT" -v --log-file "$log" "$@" ||
    { echo "FAIL: rclone $*" >&2; tail -20 "$log" >&2; exit 1; }
}

# sums DIR: one "checksum path" line per regular file, the state directory left out.
sums() { (cd "$1" && find . -path ./.tolvo-server -prune -o -type f -print0 | sort -z | xargs -0 -r sha256sum); }
dirs() { (cd "$1" && find . -path ./.tolvo-server -prune -o -type d -print | sort); }
same_tree() {
  if ! diff <(sums "$1") <(sums "$2") >&2 || ! diff <(dirs "$1") <(dirs "$2") >&2; then
    echo "FAIL: $3: hosted tree differs from the local one" >&2
    exit 1
  fi
}
no_stages() {
  if ls "$FOLDER/.tolvo-server" | grep -qi '^upload-'; then
    echo "FAIL: $1: stage entries left: $(ls "$FOLDER/.tolvo-server")" >&2
    exit 1
  fi
}

src=$WORK/src
mkdir -p "$src/notes" "$src/deep/x/y" "$src/empty dir"
head -c 256M /dev/urandom > "$src/big.bin"
printf 'alpha\n' > "$src/notes/a.txt"
printf 'bravo bravo\n' > "$src/notes/b.txt"
printf 'zulu\n' > "$src/deep/x/y/z.txt"
printf 'ünïcode & spaces\n' > "$src/Ünïcode name & more.txt"
: > "$src/empty.txt"

rc copy --create-empty-src-dirs "$src" tolvo:tree
same_tree "$src" "$FOLDER/tree" "copy"
rc check "$src" tolvo:tree
no_stages "copy"

# sync: changed, removed and new files, and the large file replaced by a shorter one
# (plain WebDAV has no settable times, so rclone tells changes apart by size).
printf 'alpha, second edition\n' > "$src/notes/a.txt"
rm "$src/notes/b.txt"
mkdir -p "$src/new"
printf 'charlie\n' > "$src/new/c.txt"
truncate -s 200M "$src/big.bin"
rc sync --create-empty-src-dirs "$src" tolvo:tree
same_tree "$src" "$FOLDER/tree" "sync"
rc check --download "$src" tolvo:tree
no_stages "sync"

# The listing rclone reads back over PROPFIND matches the local tree.
diff <(cd "$src" && find . -mindepth 1 -type f | sed 's|^\./||' | sort) <(rc lsf -R --files-only tolvo:tree | sort) >&2 ||
  { echo "FAIL: rclone lsf listing differs" >&2; exit 1; }

# Server-side copy and move (COPY and MOVE); the local tree follows to compare.
rc copyto tolvo:tree/notes/a.txt tolvo:tree/notes/a-copy.txt
cp "$src/notes/a.txt" "$src/notes/a-copy.txt"
rc moveto tolvo:tree/deep/x/y/z.txt tolvo:tree/deep/z-moved.txt
mv "$src/deep/x/y/z.txt" "$src/deep/z-moved.txt"
same_tree "$src" "$FOLDER/tree" "server-side copy and move"
rc check "$src" tolvo:tree

rc purge tolvo:tree
[[ ! -e $FOLDER/tree ]] || { echo "FAIL: purge left $(find "$FOLDER/tree" | head)" >&2; exit 1; }
[[ $(ls -A "$FOLDER") == .tolvo-server ]] || { echo "FAIL: purge left $(ls -A "$FOLDER")" >&2; exit 1; }
no_stages "purge"

stop_server
echo "rclone: all checks passed ($(grep -c '423 Locked' "$log" || true) replies of 423 retried)"
