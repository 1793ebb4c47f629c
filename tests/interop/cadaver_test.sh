#!/usr/bin/env bash
# One scripted cadaver session against the real executable over HTTPS: put, get, mkcol,
# move, copy, lock, propset and propget, with the failures a client must see; then the
# hosted folder is compared byte for byte.
set -euo pipefail
binary=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/serve.sh"

start_server "$binary" https
export HOME=$WORK/home
mkdir -p "$HOME"
printf 'machine 127.0.0.1\nlogin editor\npassword s3cret\n' > "$HOME/.netrc"
chmod 600 "$HOME/.netrc"

local_dir=$WORK/local
mkdir -p "$local_dir"
printf 'hello from cadaver\n' > "$local_dir/note.txt"
printf 'second version, longer than the first\n' > "$local_dir/note2.txt"
head -c 3M /dev/urandom > "$local_dir/clip.bin"

# cadaver takes no CA file; it asks on its terminal whether to accept the certificate,
# so the session runs on a pseudo-terminal and its first answer is "y".
cat > "$WORK/commands" <<'EOF'
y
ls
put note.txt a.txt
put clip.bin clip.bin
mkcol d
mkcol d/sub
mkcol missing/sub
copy a.txt d/b.txt
move d/b.txt d/sub/c.txt
copy clip.bin d/clip-copy.bin
lock a.txt
discover a.txt
put note2.txt a.txt
propset a.txt note keep-me
propget a.txt note
unlock a.txt
propset clip.bin rating five
propdel clip.bin rating
propget clip.bin rating
get a.txt back.txt
get d/clip-copy.bin clip-back.bin
get nothing.txt nothing.txt
cd d
ls
cd ..
move clip.bin renamed.bin
delete d/clip-copy.bin
rmcol d/sub
quit
EOF
(cd "$local_dir" && timeout 60 script -q -e -c "cadaver https://127.0.0.1:$PORT/dav/" /dev/null \
  < "$WORK/commands" > "$WORK/session") || { echo "FAIL: cadaver session ended with $?" >&2; cat "$WORK/session" >&2; exit 1; }
# Drop carriage returns and terminal control sequences.
sed -e 's/\r/\n/g' -e 's/\x1b\[[?0-9;]*[a-zA-Z]//g' "$WORK/session" > "$WORK/out"

failures=0
saw() {
  if ! grep -qF -- "$2" "$WORK/out"; then
    echo "FAIL: $1: no \"$2\" in the session" >&2
    failures=$((failures + 1))
  fi
}
check() {
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL: $what" >&2
    failures=$((failures + 1))
  fi
}

saw "empty start" "collection is empty"
saw "put a.txt" "Uploading note.txt to \`/dav/a.txt'"
saw "mkcol d" "Creating \`d': succeeded."
saw "mkcol d/sub" "Creating \`d/sub': succeeded."
saw "mkcol below a missing folder" "Creating \`missing/sub': failed:"
saw "mkcol below a missing folder is 409" "409 Conflict"
saw "copy" "Copying \`/dav/a.txt' to \`/dav/d/b.txt':  succeeded."
saw "move" "Moving \`/dav/d/b.txt' to \`/dav/d/sub/c.txt':  succeeded."
saw "lock" "Locking \`a.txt': succeeded."
saw "put with the lock" "Uploading note2.txt to \`/dav/a.txt'"
saw "propset" "Setting property on \`a.txt': succeeded."
saw "propget" "Value of note is: keep-me"
saw "unlock" "Unlocking \`a.txt': succeeded."
saw "propdel" "Deleting property on \`clip.bin': succeeded."
saw "get of a missing file is 404" "404 Not Found"
saw "listing of d" "clip-copy.bin"
saw "move clip.bin" "Moving \`/dav/clip.bin' to \`/dav/renamed.bin':  succeeded."
saw "delete" "Deleting \`d/clip-copy.bin': succeeded."
saw "rmcol" "Deleting collection \`d/sub': succeeded."
propget_rating=$(grep -A1 "Fetching properties for \`clip.bin'" "$WORK/out" | tail -1)
check "a deleted property is gone (got: $propget_rating)" eval '! grep -q "Value of rating" <<< "$propget_rating"'
uploads=$(grep -c 'Progress: .*succeeded\.' "$WORK/out" || true)
check "every upload and download succeeded ($uploads of 5)" [ "$uploads" -eq 5 ]
failed=$(grep -c 'failed' "$WORK/out" || true)
check "only the mkcol below a missing folder and the get of a missing file failed ($failed)" [ "$failed" -eq 2 ]

check "downloaded text matches" cmp -s "$local_dir/note2.txt" "$local_dir/back.txt"
check "downloaded copy matches" cmp -s "$local_dir/clip.bin" "$local_dir/clip-back.bin"
(cd "$FOLDER" && find . -path ./.tolvo-server -prune -o -print | sort) > "$WORK/listing"
printf '%s\n' . ./a.txt ./d ./renamed.bin > "$WORK/want"
check "hosted folder listing" diff "$WORK/want" "$WORK/listing"
check "a.txt holds the second upload" cmp -s "$local_dir/note2.txt" "$FOLDER/a.txt"
check "renamed.bin holds the clip" cmp -s "$local_dir/clip.bin" "$FOLDER/renamed.bin"
props=$FOLDER/.tolvo-server/properties.json
check "the property of a.txt is stored" grep -q '"a.txt":\[{"XMLName":{"Space":"http://webdav.org/cadaver/custom-properties/","Local":"note"}' "$props"
check "no property is left for clip.bin" eval '! grep -q "clip" "$props"'
check "no stage entries" eval '! ls "$FOLDER/.tolvo-server" | grep -qi "^upload-"'

# RFC 4918 section 15.8: lockdiscovery lists the active locks, so a client can see who
# holds one. cadaver's discover reads it while its own lock is held.
saw "discover ran" "Discovering locks on \`a.txt'"
check "discover shows the lock cadaver holds on a.txt" eval '! grep -q "no locks found" "$WORK/out"'

stop_server
if ((failures)); then
  echo "$failures checks failed; session:" >&2
  cat "$WORK/out" >&2
  exit 1
fi
echo "cadaver: all checks passed"
