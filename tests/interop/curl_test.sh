#!/usr/bin/env bash
# Drives every WebDAV method with curl over HTTPS against the real executable and pins
# the exact statuses, then checks what the hosted folder holds afterwards.
set -euo pipefail
binary=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/serve.sh"

start_server "$binary" https
base="https://127.0.0.1:$PORT/dav"
failures=0

# req STATUS METHOD PATH [curl arguments...]: the reply body lands in $WORK/body and its
# header in $WORK/head.
req() {
  local want=$1 method=$2 path=$3
  shift 3
  local got verb=(-X "$method")
  [[ $method == HEAD ]] && verb=(-I)   # curl then expects no body
  got=$(curl -sS --cacert "$CACERT" -u editor:s3cret "${verb[@]}" -o "$WORK/body" -D "$WORK/head" \
    -w '%{http_code}' --max-time 30 "$@" "$base$path") || got="curl failed ($?)"
  if [[ $got != "$want" ]]; then
    echo "FAIL: $method $path $*: want $want, got $got" >&2
    head -c 400 "$WORK/body" >&2 || true
    failures=$((failures + 1))
  fi
}
# expect DESCRIPTION COMMAND...: a check on the last reply or on the folder.
expect() {
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL: $what" >&2
    failures=$((failures + 1))
  fi
}
header() { tr -d '\r' < "$WORK/head" | grep -i "^$1:" | head -1 | cut -d' ' -f2-; }
body_is() { [[ $(cat "$WORK/body") == "$1" ]]; }
body_has() { grep -q -- "$1" "$WORK/body"; }
same_file() { cmp -s "$1" "$2"; }

head -c 300000 /dev/urandom > "$WORK/first.bin"
head -c 200000 /dev/urandom > "$WORK/second.bin"
printf '0123456789' > "$WORK/digits.txt"
proppatch='<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" xmlns:x="urn:example:notes"><D:set><D:prop><x:note>take &amp; keep</x:note></D:prop></D:set></D:propertyupdate>'
propremove='<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" xmlns:x="urn:example:notes"><D:remove><D:prop><x:note/></D:prop></D:remove></D:propertyupdate>'
lockinfo='<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype><D:owner>curl</D:owner></D:lockinfo>'

# Authentication comes first: nothing else is reachable without it.
for creds in "" "-u editor:wrong" "-u other:s3cret"; do
  # shellcheck disable=SC2086
  got=$(curl -sS --cacert "$CACERT" $creds -o /dev/null -w '%{http_code}' -X PROPFIND -H 'Depth: 0' "$base/")
  expect "credentials [$creds] refused" [ "$got" = 401 ]
done

# PUT: create, replace, preconditions, refused targets.
req 201 PUT /clip.bin --data-binary "@$WORK/first.bin"
expect "PUT of a new file carries an ETag" [ -n "$(header etag)" ]
expect "new file is on disk" same_file "$WORK/first.bin" "$FOLDER/clip.bin"
req 204 PUT /clip.bin --data-binary "@$WORK/second.bin"
expect "replacing PUT has no body" [ ! -s "$WORK/body" ]
expect "replaced file is on disk" same_file "$WORK/second.bin" "$FOLDER/clip.bin"
tag=$(header etag)
req 412 PUT /clip.bin -H 'If-None-Match: *' --data-binary "@$WORK/first.bin"
expect "412 names the reason" body_is "Destination already exists"
req 412 PUT /clip.bin -H 'If-Match: "0"' --data-binary "@$WORK/first.bin"
req 412 PUT /clip.bin -H "If-Match: W/$tag" --data-binary "@$WORK/first.bin"
expect "failed preconditions keep the file" same_file "$WORK/second.bin" "$FOLDER/clip.bin"
req 204 PUT /clip.bin -H "If-Match: $tag" --data-binary "@$WORK/second.bin"
req 201 PUT /digits.txt -H 'If-None-Match: *' --data-binary "@$WORK/digits.txt"
req 409 PUT /missing/file.txt --data-binary "@$WORK/digits.txt"
expect "409 names the reason" body_is "Destination parent is unavailable"
expect "no folder appears for a refused PUT" [ ! -e "$FOLDER/missing" ]
req 403 PUT / --data-binary x
req 400 PUT /.tolvo-server/volume --data-binary x
req 400 PUT /TOLVO-SERVER/../a --path-as-is --data-binary x
req 400 PUT /a/%2e%2e/b --path-as-is --data-binary x

# GET, HEAD and ranges.
req 200 GET /digits.txt
expect "GET returns the content" body_is 0123456789
expect "GET carries the same ETag as PROPFIND" [ -n "$(header etag)" ]
expect "security header on GET" [ "$(header x-content-type-options)" = nosniff ]
etag=$(header etag)
req 200 HEAD /digits.txt
expect "HEAD has no body" eval '! body_has 0123456789'
expect "HEAD gives the length" [ "$(header content-length)" = 10 ]
req 206 GET /digits.txt -r 2-4
expect "range 2-4" body_is 234
expect "range header" [ "$(header content-range)" = "bytes 2-4/10" ]
req 206 GET /digits.txt -r -3
expect "suffix range" body_is 789
req 206 GET /digits.txt -r 7-
expect "open range" body_is 789
req 416 GET /digits.txt -r 20-30
req 304 GET /digits.txt -H "If-None-Match: $etag"
req 404 GET /nothing.txt
req 200 GET /clip.bin
expect "large GET is byte-exact" same_file "$WORK/second.bin" "$WORK/body"

# MKCOL.
req 201 MKCOL /folder
expect "folder exists" [ -d "$FOLDER/folder" ]
req 405 MKCOL /folder
req 409 MKCOL /absent/child
req 415 MKCOL /withbody --data-binary '<x/>'
expect "no folder for a refused MKCOL" [ ! -e "$FOLDER/withbody" ] && [ ! -e "$FOLDER/absent" ]

# COPY.
req 201 COPY /digits.txt -H "Destination: $base/folder/copy.txt"
expect "copy has the content" same_file "$WORK/digits.txt" "$FOLDER/folder/copy.txt"
req 412 COPY /clip.bin -H "Destination: $base/folder/copy.txt" -H 'Overwrite: F'
expect "Overwrite F keeps the target" same_file "$WORK/digits.txt" "$FOLDER/folder/copy.txt"
req 204 COPY /clip.bin -H "Destination: $base/folder/copy.txt" -H 'Overwrite: T'
expect "Overwrite T replaces the target" same_file "$WORK/second.bin" "$FOLDER/folder/copy.txt"
req 404 COPY /nothing.txt -H "Destination: $base/folder/none.txt"
req 409 COPY /digits.txt -H "Destination: $base/folder"
req 409 COPY /digits.txt -H "Destination: $base/absent/x.txt"
req 400 COPY /folder -H "Destination: $base/folder/inner"
req 400 COPY /digits.txt -H "Destination: $base/x.txt" -H 'Overwrite: maybe'
req 201 COPY /folder -H "Destination: $base/tree"
expect "folder copy is deep" same_file "$WORK/second.bin" "$FOLDER/tree/copy.txt"

# MOVE.
req 201 MOVE /tree/copy.txt -H "Destination: $base/tree/moved.txt"
expect "moved file left its source" [ ! -e "$FOLDER/tree/copy.txt" ]
expect "moved file arrived whole" same_file "$WORK/second.bin" "$FOLDER/tree/moved.txt"
req 201 MOVE /tree/moved.txt -H "Destination: $base/digits-old.txt"
req 204 MOVE /folder/copy.txt -H "Destination: $base/digits-old.txt"
req 201 COPY /digits-old.txt -H "Destination: $base/folder/copy.txt"
req 412 MOVE /digits-old.txt -H "Destination: $base/digits.txt" -H 'Overwrite: F'
req 404 MOVE /nothing.txt -H "Destination: $base/else.txt"
req 409 MOVE /digits-old.txt -H "Destination: $base/absent/else.txt"
expect "failed moves keep the source" same_file "$WORK/second.bin" "$FOLDER/digits-old.txt"

# PROPPATCH and PROPFIND; dead properties follow COPY and MOVE.
req 207 PROPPATCH /digits.txt -H 'Content-Type: application/xml' --data-binary "$proppatch"
expect "PROPPATCH succeeded for the property" body_has 'HTTP/1.1 200 OK'
req 207 PROPFIND /digits.txt -H 'Depth: 0' --data-binary '<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'
expect "PROPFIND shows the value" body_has 'take &amp; keep'
expect "PROPFIND shows the ETag" body_has "<D:getetag>&quot;${etag//\"/}&quot;</D:getetag>"
req 201 COPY /digits.txt -H "Destination: $base/props-copy.txt"
req 201 MOVE /props-copy.txt -H "Destination: $base/props-moved.txt"
req 207 PROPFIND /props-moved.txt -H 'Depth: 0'
expect "property followed COPY then MOVE" body_has 'take &amp; keep'
req 207 PROPPATCH /props-moved.txt --data-binary "$propremove"
req 207 PROPFIND /props-moved.txt -H 'Depth: 0'
expect "removed property is gone" eval '! body_has "take &amp; keep"'
req 207 PROPPATCH /digits.txt --data-binary '<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><D:getetag>x</D:getetag></D:prop></D:set></D:propertyupdate>'
expect "live property refused" body_has 'HTTP/1.1 403'
req 400 PROPPATCH /digits.txt --data-binary '<not xml'
req 404 PROPPATCH /nothing.txt --data-binary "$proppatch"
req 207 PROPFIND /folder -H 'Depth: 1'
expect "Depth 1 lists the member" body_has '/dav/folder/copy.txt'
req 207 PROPFIND / -H 'Depth: 1'
expect "the state directory stays hidden" eval '! grep -qi tolvo-server "$WORK/body"'
req 403 PROPFIND / -H 'Depth: infinity'
expect "finite depth body" body_has 'propfind-finite-depth'
req 404 PROPFIND /nothing.txt -H 'Depth: 0'

# LOCK and UNLOCK: a locked file refuses a change without its token.
req 200 LOCK /digits.txt -H 'Timeout: Second-600' --data-binary "$lockinfo"
token=$(header lock-token | tr -d '<>')
expect "LOCK returns a token" [ -n "$token" ]
expect "LOCK body names the token" body_has "$token"
req 423 PUT /digits.txt --data-binary "@$WORK/first.bin"
req 423 DELETE /digits.txt
req 423 MOVE /digits.txt -H "Destination: $base/stolen.txt"
req 423 PROPPATCH /digits.txt --data-binary "$propremove"
req 423 LOCK /digits.txt --data-binary "$lockinfo"
expect "a locked file is unchanged" same_file "$WORK/digits.txt" "$FOLDER/digits.txt"
req 200 LOCK /digits.txt -H "If: (<$token>)" -H 'Timeout: Second-300'
expect "refresh keeps the token" body_has "$token"
req 204 PUT /digits.txt -H "If: (<$token>)" --data-binary "@$WORK/first.bin"
expect "PUT with the token replaced the file" same_file "$WORK/first.bin" "$FOLDER/digits.txt"
req 400 UNLOCK /digits.txt
req 204 UNLOCK /digits.txt -H "Lock-Token: <$token>"
req 409 UNLOCK /digits.txt -H "Lock-Token: <$token>"
req 204 PUT /digits.txt --data-binary "@$WORK/digits.txt"

# DELETE.
req 204 DELETE /tree
expect "deleted folder is gone" [ ! -e "$FOLDER/tree" ]
req 404 DELETE /tree
req 403 DELETE /
req 405 POST /digits.txt --data-binary x

# An HTTPS upload that the client abandons half-way leaves the old file and no stage file.
head -c 4M /dev/urandom > "$WORK/abandoned.bin"
curl -sS --cacert "$CACERT" -u editor:s3cret -o /dev/null --limit-rate 1M --max-time 1 \
  -T "$WORK/abandoned.bin" "$base/clip.bin" 2>/dev/null && echo "FAIL: the throttled upload was not cut" >&2
for _ in $(seq 1 200); do
  ls "$FOLDER/.tolvo-server" | grep -qi '^upload-' || break
  sleep 0.05
done
expect "an abandoned upload keeps the old file" same_file "$WORK/second.bin" "$FOLDER/clip.bin"
expect "an abandoned upload leaves no stage file" [ -z "$(ls "$FOLDER/.tolvo-server" | grep -i '^upload-' || true)" ]
req 200 GET /clip.bin
expect "the server still serves the old file" same_file "$WORK/second.bin" "$WORK/body"

# What the folder holds at the end, byte for byte.
(cd "$FOLDER" && find . -path ./.tolvo-server -prune -o -type f -print | sort) > "$WORK/listing"
printf '%s\n' ./clip.bin ./digits-old.txt ./digits.txt ./folder/copy.txt ./props-moved.txt > "$WORK/want"
expect "hosted folder listing" diff "$WORK/want" "$WORK/listing"
(cd "$WORK" && sha256sum second.bin digits.txt | sed 's/  / /') > "$WORK/want-sums"
(cd "$FOLDER" && sha256sum clip.bin digits.txt | sed 's/  / /' | sed 's/clip.bin/second.bin/') > "$WORK/got-sums"
expect "checksums" diff "$WORK/want-sums" "$WORK/got-sums"
expect "properties.json keeps the property of digits.txt" grep -q '"digits.txt"' "$FOLDER/.tolvo-server/properties.json"
expect "no stage entries" [ -z "$(ls "$FOLDER/.tolvo-server" | grep -i '^upload-' || true)" ]

stop_server
if ((failures)); then
  echo "$failures checks failed" >&2
  exit 1
fi
echo "curl: all checks passed"
