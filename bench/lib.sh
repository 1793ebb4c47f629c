# Sourced by the benchmark scripts: starting and stopping the servers on 127.0.0.1.
# Every server started here is recorded in SERVER_PIDS and killed by stop_all (the EXIT trap).
#   start_tolvo FOLDER http|https  -> TOLVO_PID, TOLVO_PORT (closing fd 9 stops it)
#   start_nginx FOLDER WORK        -> NGINX_PID, NGINX_PORT, NGINX_TLS_PORT (or returns 1)
#   start_rclone FOLDER WORK http|https -> RCLONE_PID, RCLONE_PORT
#   start_ceiling WORK FILE        -> CEILING_PID, CEILING_PORT (TLS), CEILING_PLAIN_PORT
#   make_cert WORK                 -> WORK/cert.pem, WORK/key.pem for IP 127.0.0.1
BENCH_USER=editor
BENCH_PASS=s3cret
BENCH_VOLUME=6f1c2a34-5b6d-4e7f-8091-a2b3c4d5e6f7
SERVER_PIDS=()

stop_all() {
  local pid
  for pid in "${SERVER_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${SERVER_PIDS[@]}"; do
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  done
  SERVER_PIDS=()
}

# free_port picks a random port that nothing on 127.0.0.1 answers on, below the range of
# the system's own outgoing ports: one that a client connection holds there cannot be
# bound, and on a machine busy with other tests thousands of them are held.
free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$(( 20000 + (RANDOM % 12000) ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
  done
  return 1
}

make_cert() {
  [[ -s $1/cert.pem ]] && return 0
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$1/key.pem" -out "$1/cert.pem" 2>/dev/null
}

# wait_http waits until URL answers anything at all (bounded to about 10 s).
wait_http() {
  local url=$1
  for _ in $(seq 1 200); do
    curl -sk -o /dev/null --max-time 1 "$url" && return 0
    sleep 0.05
  done
  return 1
}

# hosted_folder prepares FOLDER as a hosted folder (its state directory and volume file).
hosted_folder() {
  mkdir -p "$1/.tolvo-server"
  printf '%s' "$BENCH_VOLUME" > "$1/.tolvo-server/volume"
}

start_tolvo() {
  local folder=$1 mode=$2 work events input
  work=$(dirname "$folder")
  events=$work/tolvo-events input=$work/tolvo-input
  local cert="" key="" allow=true
  if [[ $mode == https ]]; then
    make_cert "$work"
    cert=$work/cert.pem key=$work/key.pem allow=false
  fi
  rm -f "$input" "$events"
  mkfifo "$input"
  for _ in 1 2 3 4 5; do
    TOLVO_PORT=$(free_port)
    "$TOLVO_BIN" < "$input" > "$events" &
    TOLVO_PID=$!
    SERVER_PIDS+=("$TOLVO_PID")
    exec 9> "$input"
    printf '{"Folder":"%s","Address":"127.0.0.1","Port":%d,"Username":"%s","Password":"%s","Certificate":"%s","Key":"%s","VolumeID":"%s","AllowHTTP":%s}\n' \
      "$folder" "$TOLVO_PORT" "$BENCH_USER" "$BENCH_PASS" "$cert" "$key" "$BENCH_VOLUME" "$allow" >&9
    for _ in $(seq 1 600); do
      [[ -s $events ]] && break
      sleep 0.05
    done
    if grep -q '"listening"' "$events"; then return 0; fi
    exec 9>&-
    wait "$TOLVO_PID" 2>/dev/null || true
    if ! grep -q 'could not listen' "$events"; then
      cat "$events" >&2
      return 1
    fi
  done
  return 1
}

# stop_tolvo closes the server's standard input, which stops it gracefully.
stop_tolvo() {
  exec 9>&-
  wait "$TOLVO_PID" 2>/dev/null || true
}

vm_hwm() {
  awk '/^VmHWM:/ {print $2}' "/proc/$1/status" 2>/dev/null
}

# install_nginx installs nginx-extras with its dav modules when it is missing. A
# policy-rc.d that exits 101 keeps the package scripts from starting a service.
install_nginx() {
  [[ -x /usr/sbin/nginx ]] && ls /usr/lib/nginx/modules/ngx_http_dav_ext_module.so >/dev/null 2>&1 && return 0
  [[ $(id -u) -eq 0 ]] || return 1
  local had_policy=0
  [[ -e /usr/sbin/policy-rc.d ]] && had_policy=1
  if [[ $had_policy -eq 0 ]]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
  fi
  local status=0
  DEBIAN_FRONTEND=noninteractive apt-get install -y nginx-extras > "$1/apt.log" 2>&1 || status=$?
  [[ $had_policy -eq 0 ]] && rm -f /usr/sbin/policy-rc.d
  return $status
}

# install_perf installs Debian's perf when it is missing (for the context switches of the
# transfer table); without it those figures read n/a.
install_perf() {
  command -v perf > /dev/null && return 0
  [[ $(id -u) -eq 0 ]] || return 1
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends linux-perf > "$1/apt-perf.log" 2>&1
}

# NGINX_WORKERS sets nginx's worker_processes (default auto: one per core).
start_nginx() {
  local folder=$1 work=$2
  make_cert "$work"
  mkdir -p "$work/nginx"
  # A salted SHA-1 entry: nginx checks the file on every request, and an apr1 (1,000 rounds of
  # MD5) entry cost it about 180 µs of CPU per request, three times its whole cost of a small GET.
  openssl rand 8 > "$work/nginx/salt"
  printf '%s:{SSHA}%s\n' "$BENCH_USER" "$({ printf '%s' "$BENCH_PASS"; cat "$work/nginx/salt"; } |
    openssl dgst -sha1 -binary | cat - "$work/nginx/salt" | base64)" > "$work/nginx/htpasswd"
  NGINX_PORT=$(free_port) NGINX_TLS_PORT=$(free_port)
  cat > "$work/nginx/nginx.conf" <<EOF
user root;
worker_processes ${NGINX_WORKERS:-auto};
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
include /etc/nginx/modules-enabled/*.conf;
events { worker_connections 16384; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { application/octet-stream bin; text/plain txt; }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    listen 127.0.0.1:$NGINX_TLS_PORT ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location /dav/ {
      alias $folder/;
      client_max_body_size 0;
      dav_methods PUT DELETE MKCOL COPY MOVE;
      dav_ext_methods PROPFIND OPTIONS;
      create_full_put_path on;
      auth_basic "bench";
      auth_basic_user_file $work/nginx/htpasswd;
    }
  }
}
EOF
  /usr/sbin/nginx -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" > "$work/nginx/stderr" 2>&1 9>&- &
  NGINX_PID=$!
  SERVER_PIDS+=("$NGINX_PID")
  wait_http "http://127.0.0.1:$NGINX_PORT/" || { cat "$work/nginx/stderr" "$work/nginx/error.log" >&2; return 1; }
}

start_rclone() {
  local folder=$1 work=$2 mode=$3 tls=()
  if [[ $mode == https ]]; then
    make_cert "$work"
    tls=(--cert "$work/cert.pem" --key "$work/key.pem")
  fi
  RCLONE_PORT=$(free_port)
  rclone serve webdav "$folder" --config "$work/rclone.conf" -q --addr "127.0.0.1:$RCLONE_PORT" \
    --baseurl /dav --user "$BENCH_USER" --pass "$BENCH_PASS" "${tls[@]}" > "$work/rclone.log" 2>&1 9>&- &
  RCLONE_PID=$!
  SERVER_PIDS+=("$RCLONE_PID")
  wait_http "$mode://127.0.0.1:$RCLONE_PORT/" || { cat "$work/rclone.log" >&2; return 1; }
}

# start_ceiling runs bench-tls_ceiling (CEILING_BIN) with WORK's certificate; its plain
# port serves FILE.
start_ceiling() {
  make_cert "$1"
  rm -f "$1/ceiling.ports"
  "$CEILING_BIN" "$1/cert.pem" "$1/key.pem" "$2" > "$1/ceiling.ports" 2> "$1/ceiling.log" 9>&- &
  CEILING_PID=$!
  SERVER_PIDS+=("$CEILING_PID")
  for _ in $(seq 1 100); do
    [[ -s $1/ceiling.ports ]] && break
    sleep 0.05
  done
  read -r CEILING_PORT CEILING_PLAIN_PORT < "$1/ceiling.ports" || { cat "$1/ceiling.log" >&2; return 1; }
}
