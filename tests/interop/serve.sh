# Sourced by the interop tests: starts the server on a fresh hosted folder.
#   start_server SERVER_BINARY http|https   -> sets PORT, FOLDER, SCHEME, CACERT, SERVER_PID
#   stop_server                             -> closes standard input, waits for exit 0
set -euo pipefail

WORK=$(mktemp -d)
cleanup_server() {
  if [[ -n ${SERVER_PID:-} ]] && kill -0 "$SERVER_PID" 2>/dev/null; then kill -9 "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup_server EXIT

start_server() {
  local binary=$1 mode=$2
  rm -rf "$WORK/hosted" "$WORK/input" "$WORK/events"
  FOLDER=$WORK/hosted
  mkdir -p "$FOLDER/.tolvo-server"
  printf '6f1c2a34-5b6d-4e7f-8091-a2b3c4d5e6f7' > "$FOLDER/.tolvo-server/volume"
  local cert="" key="" allow=true
  SCHEME=http CACERT=""
  if [[ $mode == https ]]; then
    SCHEME=https allow=false cert=$WORK/cert.pem key=$WORK/key.pem CACERT=$WORK/cert.pem
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
      -addext subjectAltName=IP:127.0.0.1 -keyout "$key" -out "$cert" 2>/dev/null
  fi
  mkfifo "$WORK/input"
  for attempt in 1 2 3 4 5 6 7 8; do
    PORT=$(( 20000 + (RANDOM % 20000) ))
    "$binary" < "$WORK/input" > "$WORK/events" &
    SERVER_PID=$!
    exec 9> "$WORK/input"
    printf '{"Folder":"%s","Address":"127.0.0.1","Port":%d,"Username":"editor","Password":"s3cret","Certificate":"%s","Key":"%s","VolumeID":"6f1c2a34-5b6d-4e7f-8091-a2b3c4d5e6f7","AllowHTTP":%s}\n' \
      "$FOLDER" "$PORT" "$cert" "$key" "$allow" >&9
    for _ in $(seq 1 200); do
      [[ -s $WORK/events ]] && break
      sleep 0.05
    done
    if grep -q '"listening"' "$WORK/events"; then return 0; fi
    exec 9>&-
    wait "$SERVER_PID" || true
    grep -q 'could not listen' "$WORK/events" || { cat "$WORK/events" >&2; return 1; }
    rm -f "$WORK/events"
  done
  return 1
}

stop_server() {
  exec 9>&-
  local status=0
  wait "$SERVER_PID" || status=$?
  SERVER_PID=""
  [[ $status -eq 0 ]] || { echo "server exited with $status" >&2; cat "$WORK/events" >&2; return 1; }
}

# rclone_conf FILE: an rclone remote "tolvo" for the running server.
rclone_conf() {
  cat > "$1" <<CONF
[tolvo]
type = webdav
url = https://127.0.0.1:$PORT/dav/
vendor = other
user = editor
pass = $(rclone obscure s3cret)
CONF
}
