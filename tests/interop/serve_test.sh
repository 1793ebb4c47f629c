#!/usr/bin/env bash
# scripts/serve as a person runs it, on the executable under test: media answers for an
# uploaded clip (the launcher puts the analyzer beside the server), a folder name that
# needs JSON escaping starts, --address serves another loopback address with a
# certificate for it, bad arguments are refused before anything starts, and a server
# error is explained in plain words.
set -euo pipefail
binary=$1
here=$(cd "$(dirname "$0")" && pwd)
serve=$(cd "$here/../.." && pwd)/scripts/serve
WORK=$(mktemp -d)
export TOLVO_SERVER=$binary TOLVO_SERVE_DIR=$WORK/home
failures=0
launchers=()

# stop PID: the launcher's own stop (it closes the server's input), bounded; then by force.
stop() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    local child
    for child in $(ps -o pid= --ppid "$pid"); do kill -9 "$child" 2>/dev/null || true; done
    kill -9 "$pid" 2>/dev/null || true
  fi
}
cleanup() {
  local pid
  for pid in "${launchers[@]+"${launchers[@]}"}"; do stop "$pid"; done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# launch NAME ARGS...: starts the launcher on a free port; sets PORT, LOG, PID, PASSWORD.
# Returns 1 when it ended without listening (its output is then in LOG).
launch() {
  local name=$1
  shift
  LOG=$WORK/$name.log
  for _ in 1 2 3 4 5 6 7 8; do
    PORT=$((20000 + RANDOM % 20000))
    : > "$LOG"
    "$serve" --port "$PORT" "$@" > "$LOG" 2>&1 < /dev/null &
    PID=$!
    launchers+=("$PID")
    for _ in $(seq 1 300); do
      grep -q '"listening"' "$LOG" && break
      kill -0 "$PID" 2>/dev/null || break
      sleep 0.05
    done
    if grep -q '"listening"' "$LOG"; then
      PASSWORD=$(sed -n 's/^Password: *//p' "$LOG")
      return 0
    fi
    wait "$PID" || true
    grep -q 'taken by another program' "$LOG" || return 1
  done
  return 1
}
# finish PID: stops the launcher as Ctrl-C would and expects a clean exit.
finish() {
  stop "$1"
  local status=0
  wait "$1" || status=$?
  [[ $status -eq 0 ]] || fail "launcher ended with status $status"
}
# req METHOD URL [curl arguments...] -> prints the status; the body lands in $WORK/body.
req() {
  local method=$1 url=$2
  shift 2
  curl -sS -u "editor:$PASSWORD" -X "$method" -o "$WORK/body" -w '%{http_code} %{content_type}' \
    --max-time 60 "$@" "$url" || echo "curl failed ($?)"
}

# Media: a clip uploaded into a fresh folder gets info, a JPEG poster and a waveform.
media=$WORK/media
mkdir -p "$media"
ffmpeg -nostdin -v error -f lavfi -i testsrc=duration=2:size=320x240:rate=25 \
  -f lavfi -i sine=frequency=440:duration=2 -c:v mpeg4 -c:a aac -shortest "$WORK/clip.mov"
if launch media --http --yes "$media"; then
  media_pid=$PID media_port=$PORT
  base=http://127.0.0.1:$PORT
  got=$(req PUT "$base/dav/clip.mov" --data-binary "@$WORK/clip.mov")
  [[ $got == 201* ]] || fail "upload: $got"
  got=$(req GET "$base/tolvo-media/v1/poster?path=clip.mov&time=1")
  [[ $got == "200 image/jpeg" && $(head -c 2 "$WORK/body" | od -An -tx1 | tr -d ' ') == ffd8 ]] ||
    fail "poster: $got $(head -c 200 "$WORK/body")"
  got=$(req GET "$base/tolvo-media/v1/waveform?path=clip.mov")
  [[ $got == "200 application/json" ]] && grep -q '"peaks":\[[0-9]' "$WORK/body" ||
    fail "waveform: $got $(head -c 200 "$WORK/body")"
  got=$(req GET "$base/tolvo-media/v1/info?path=clip.mov")
  [[ $got == "200 application/json" ]] && grep -q '"duration":2' "$WORK/body" ||
    fail "info: $got $(head -c 200 "$WORK/body")"

  # A server that cannot start says why, in plain words beside its event.
  mkdir -p "$WORK/second"
  "$serve" --http --yes --port "$media_port" "$WORK/second" > "$WORK/taken.log" 2>&1 < /dev/null &
  taken=$!
  launchers+=("$taken")
  status=0
  for _ in $(seq 1 200); do kill -0 "$taken" 2>/dev/null || break; sleep 0.05; done
  wait "$taken" || status=$?
  grep -q '^{"event":"error","message":"could not listen on 127.0.0.1:'"$media_port" "$WORK/taken.log" &&
    grep -q "port $media_port is taken by another program" "$WORK/taken.log" && [[ $status -eq 1 ]] ||
    fail "a taken port: status $status, $(cat "$WORK/taken.log")"

  # Stats arrive every 2 seconds; with nothing going on they repeat and are folded.
  sleep 4.5
  finish "$media_pid"
  stats=$(grep -c '"event":"stats"' "$LOG" || true)
  [[ $stats -ge 1 ]] || fail "no stats line was shown"
  [[ -z $(grep '"event":"stats"' "$LOG" | uniq -d) ]] || fail "identical stats lines follow each other: $(cat "$LOG")"
  compgen -G "$TOLVO_SERVE_DIR/run.*" > /dev/null && fail "a run folder was left behind"
else
  fail "media launcher did not start: $(cat "$LOG")"
fi

# A folder name with a quote, a backslash, double quotes and non-ASCII letters.
odd=$WORK/$'it\'s a "clip" back\\slash café'
mkdir -p "$odd"
if launch odd --http --yes "$odd"; then
  got=$(req PROPFIND "http://127.0.0.1:$PORT/dav/" -H 'Depth: 1')
  [[ $got == 207* ]] || fail "odd folder listing: $got"
  got=$(req PUT "http://127.0.0.1:$PORT/dav/note.txt" --data-binary 'hello')
  [[ $got == 201* && $(cat "$odd/note.txt" 2>/dev/null) == hello ]] || fail "odd folder upload: $got"
  finish "$PID"
else
  fail "a folder with quotes and a backslash did not start: $(cat "$LOG")"
fi

# Another loopback address, over HTTPS with the certificate the launcher prints.
mkdir -p "$WORK/net"
if launch net --yes --address 127.0.0.2 "$WORK/net"; then
  cert=$(sed -n 's/^Certificate: *\([^ ]*\).*/\1/p' "$LOG")
  printed=$(sed -n 's/^SHA-256: *//p' "$LOG")
  actual=$(openssl x509 -in "$cert" -noout -fingerprint -sha256 | cut -d= -f2)
  [[ -n $printed && $printed == "$actual" ]] || fail "printed fingerprint [$printed], the file's [$actual]"
  got=$(req PROPFIND "https://127.0.0.2:$PORT/dav/" -H 'Depth: 0' --cacert "$cert")
  [[ $got == 207* ]] || fail "https on 127.0.0.2 with the printed certificate: $got"
  # Another test may listen on the same port of 127.0.0.1; only this server's certificate there is wrong.
  there=$(timeout 10 openssl s_client -connect "127.0.0.1:$PORT" < /dev/null 2> /dev/null |
    openssl x509 -noout -fingerprint -sha256 2> /dev/null | cut -d= -f2) || true
  [[ $there != "$actual" ]] || fail "the server on 127.0.0.2 also answers on 127.0.0.1"
  finish "$PID"
else
  fail "--address 127.0.0.2 did not start: $(cat "$LOG")"
fi

# Refused before anything starts: bad values, and a folder without a state directory
# when nobody is there to say yes.
mkdir -p "$WORK/plain"
while IFS='|' read -r args want; do
  status=0
  # shellcheck disable=SC2086
  out=$("$serve" --http $args "$WORK/plain" 2>&1 < /dev/null) || status=$?
  [[ $status -eq 2 && $out == *"$want"* ]] || fail "serve $args: status $status, $out"
done <<'EOF'
--address localhost|--address takes an IPv4 address
--address 256.1.1.1|--address takes an IPv4 address
--address 127.0.0.01|--address takes an IPv4 address
--address ::1|--address takes an IPv4 address
--address 0.0.0.0|cannot be named by a certificate
--port 0|--port takes a number from 1 to 65535
--port 65536|--port takes a number from 1 to 65535
--port 80a|--port takes a number from 1 to 65535
--port 8443|run again with --yes
EOF
[[ ! -e $WORK/plain/.tolvo-server ]] || fail "a refused start created the state directory"

((failures == 0)) || { echo "$failures failure(s)" >&2; exit 1; }
echo "serve: all checks passed"
