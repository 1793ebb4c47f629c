# Sourced by bench/compare: the rounds of the transfer table and its printing. Each round
# runs every workload on every server back to back (the order of the servers turns by one
# each round), so a ratio compares figures taken moments apart; the table shows the median
# of the rounds and their spread. Uses compare's R, PORT, WORK, DATA, U, P, AUTH, GIB,
# ROUNDS, BULK, dd_rate and the servers' PIDs.
SMALL_SECONDS=5        # each wrk run
HANDSHAKE_SECONDS=4    # each handshake loop
HANDSHAKE_THREADS=4
IDLE_CONNECTIONS=10000
HZ=$(getconf CLK_TCK)
declare -A TPORT       # the TLS port of each server in the transfer table

# pids_of NAME: every process of a server (nginx: its master and workers).
pids_of() {
  case $1 in
    tolvo) echo "$TOLVO_PID" ;;
    nginx) echo "$NGINX_PID" $(pgrep -P "$NGINX_PID") ;;
    rclone) echo "$RCLONE_PID" ;;
    ceiling) echo "$CEILING_PID" ;;
  esac
}

# ticks PID...: user and system time of the processes so far, in clock ticks (threads
# that have ended included).
ticks() {
  local t=0 p
  for p in "$@"; do t=$(( t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0) )); done
  echo "$t"
}

# rss PID...: the summed resident set in KiB.
rss() {
  local t=0 p
  for p in "$@"; do t=$(( t + $(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0) )); done
  echo "$t"
}

# verdict FIGURE OP LIMIT: "met" or "missed" for FIGURE OP LIMIT, "n/a" when unknown.
verdict() {
  awk -v a="$1" -v op="$2" -v b="$3" 'BEGIN {
    if (a !~ /^[0-9.]+$/ || b !~ /^[0-9.]+$/) { print "n/a"; exit }
    ok = (op == ">=") ? (a + 0 >= b + 0) : (a + 0 <= b + 0)
    print ok ? "met" : "missed" }'
}

# div A B [FORMAT]: A / B, or "n/a".
div() {
  awk -v a="$1" -v b="$2" -v f="${3:-%.2f}" 'BEGIN {
    if (a !~ /^[0-9.]+$/ || b !~ /^[0-9.]+$/ || b == 0) { print "n/a"; exit }
    printf f, a / b }'
}

# bulk NAME ROUND get|put CONNS [--plain]: 1 GiB on each of CONNS connections at once with the
# bulk client; R[NAME.DIRCONNS[.plain].ROUND] = MB/s, .cpu = the server's CPU s per GiB,
# .ccpu = the client's.
bulk() {
  local name=$1 round=$2 dir=$3 conns=$4 plain=${5:-} port key paths=() i out t0 t1
  key=$name.$dir$conns${plain:+.plain}
  port=${TPORT[$name]:-}
  [[ -n $plain ]] && port=${PLAIN_PORT[$name]}
  for ((i = 0; i < conns; i++)); do
    if [[ $dir == get ]]; then paths+=("/dav/big/g$i.bin"); else paths+=("/dav/put-$name/p$i.bin"); fi
  done
  local pids
  pids=$(pids_of "$name")
  t0=$(ticks $pids)
  if [[ $dir == get ]]; then
    out=$("$BULK" ${plain:+--plain} --cacert "$WORK/cert.pem" get "$port" "$U" "$P" "${paths[@]}" 2>&1) || true
  else
    out=$("$BULK" ${plain:+--plain} --cacert "$WORK/cert.pem" put "$port" "$U" "$P" $GIB "${paths[@]}" 2>&1) || true
  fi
  t1=$(ticks $pids)
  [[ $dir == put ]] && rm -f "$DATA/put-$name"/p*.bin
  local mbs bytes secs fails ccpu cipher
  read -r mbs bytes secs fails ccpu cipher <<< "$out"
  [[ -n ${cipher:-} && -z $plain ]] && R[$name.cipher]=$cipher
  if [[ $fails != 0 || $bytes != $((conns * GIB)) ]]; then
    R[$key.$round]=fail
    return 0
  fi
  R[$key.$round]=$mbs
  R[$key.cpu.$round]=$(awk -v t=$((t1 - t0)) -v hz="$HZ" -v n="$conns" 'BEGIN {printf "%.2f", t / hz / n}')
  R[$key.ccpu.$round]=$(div "$ccpu" "$conns")
}

# ms TEXT: a wrk latency ("671.00us", "2.25ms", "1.02s") in milliseconds.
ms() {
  awk -v t="$1" 'BEGIN {
    v = t + 0
    if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v = v; else if (t ~ /s$/) v *= 1000; else { print "n/a"; exit }
    printf "%.2f", v }'
}

# small NAME ROUND URL KEY: wrk at 64 connections on the 4 KiB file; requests/s, p99 (ms), the
# server's CPU µs per request, and (perf stat over all its threads) context switches and CPU
# migrations per request into R[NAME.KEY.*.ROUND].
small() {
  local name=$1 round=$2 url=$3 key=$1.$4 pids out t0 t1 perfpid="" reqs
  pids=$(pids_of "$name")
  if command -v perf > /dev/null; then
    perf stat -x, -e context-switches,cpu-migrations -p "${pids// /,}" -o "$WORK/perf.out" 2> /dev/null &
    perfpid=$!
    sleep 0.3
  fi
  t0=$(ticks $pids)
  out=$(wrk -t4 -c64 -d${SMALL_SECONDS}s --latency -H "$AUTH" "$url" 2>&1 || true)
  t1=$(ticks $pids)
  if [[ -n $perfpid ]]; then
    kill -INT "$perfpid" 2> /dev/null || true
    wait "$perfpid" 2> /dev/null || true
  fi
  reqs=$(awk '/requests in/ {print $1}' <<< "$out")
  R[$key.rps.$round]=$(awk '/Requests\/sec:/ {printf "%.0f", $2}' <<< "$out")
  R[$key.p99.$round]=$(ms "$(awk '$1 == "99%" {print $2}' <<< "$out")")
  R[$key.cpu.$round]=$(div "$(( t1 - t0 ))" "$(awk -v r="${reqs:-0}" -v hz="$HZ" 'BEGIN {print r * hz / 1e6}')" "%.1f")
  if grep -q 'Non-2xx' <<< "$out"; then R[$key.rps.$round]=fail; fi
  if [[ -n $perfpid && -s $WORK/perf.out ]]; then
    R[$key.cs.$round]=$(div "$(awk -F, '$3 == "context-switches" {print $1}' "$WORK/perf.out")" "${reqs:-0}")
    R[$key.mig.$round]=$(div "$(awk -F, '$3 == "cpu-migrations" {print $1}' "$WORK/perf.out")" "${reqs:-0}")
  fi
  rm -f "$WORK/perf.out"
}

# handshakes NAME ROUND: new connections, each with a full handshake and one GET of the
# 4 KiB file; per second, and the server's CPU µs per connection.
handshakes() {
  local name=$1 round=$2 pids out t0 t1 rate count fails
  pids=$(pids_of "$name")
  t0=$(ticks $pids)
  out=$("$BULK" --cacert "$WORK/cert.pem" handshakes "${TPORT[$name]}" "$U" "$P" /dav/small.bin \
    "$HANDSHAKE_SECONDS" "$HANDSHAKE_THREADS" 2>&1) || true
  t1=$(ticks $pids)
  read -r rate count fails <<< "$out"
  R[$name.hs.$round]=$rate
  [[ ${fails:-1} != 0 ]] && R[$name.hs.$round]=fail
  R[$name.hs.cpu.$round]=$(div "$(( t1 - t0 ))" "$(awk -v c="${count:-0}" -v hz="$HZ" 'BEGIN {print c * hz / 1e6}')" "%.0f")
}

# idle_memory NAME PORT: the resident set of the server with IDLE_CONNECTIONS idle keep-alive
# HTTPS connections (each has had one GET) above the idle process, in KiB per connection.
idle_memory() {
  local name=$1 port=$2 pids before after fifo=$WORK/idle-in out=$WORK/idle-out client
  pids=$(pids_of "$name")
  before=$(rss $pids)
  rm -f "$fifo" "$out"
  mkfifo "$fifo"
  "$BULK" --cacert "$WORK/cert.pem" idle "$port" "$U" "$P" /dav/small.bin "$IDLE_CONNECTIONS" 8 120 \
    < "$fifo" > "$out" 2>&1 9>&- &
  client=$!
  exec 8> "$fifo"
  for _ in $(seq 1 1200); do
    grep -q '^open' "$out" 2> /dev/null && break
    kill -0 "$client" 2> /dev/null || break
    sleep 0.1
  done
  sleep 3   # idle connections are parked after a second
  after=$(rss $(pids_of "$name"))
  local opened fails
  read -r _ opened fails < "$out" || true
  exec 8>&-
  wait "$client" 2> /dev/null || true
  R[$name.idle.before]=$before
  R[$name.idle.after]=$after
  R[$name.idle.open]=${opened:-0}
  if [[ ${fails:-1} == 0 && ${opened:-0} -gt 0 ]]; then
    R[$name.idle.kib]=$(div "$(( after - before ))" "$opened" "%.1f")
  else
    R[$name.idle.kib]="fail (${opened:-0} open)"
  fi
}

# turn NAME...: the list turned by one, so that no server always goes first.
turn() { echo "${@:2}" "$1"; }

# plain_rounds: over HTTP, 4 KiB GETs on every server, and a 1 GiB GET from tolvo-server and
# nginx against the ceiling's read-and-write copy loop of the same file.
plain_rounds() {
  declare -gA PLAIN_PORT=([ceiling]=$CEILING_PLAIN_PORT)
  local s round order=("${SERVERS[@]}") bulkers=(tolvo ceiling)
  for s in "${SERVERS[@]}"; do PLAIN_PORT[$s]=${PORT[$s]}; done
  [[ -n ${PORT[nginx]:-} ]] && bulkers=(tolvo nginx ceiling)
  for round in $(seq 1 "$ROUNDS"); do
    for s in "${order[@]}"; do small "$s" "$round" "http://127.0.0.1:${PORT[$s]}/dav/small.bin" plain; done
    for s in "${bulkers[@]}"; do bulk "$s" "$round" get 1 plain; done
    order=($(turn "${order[@]}"))
    bulkers=($(turn "${bulkers[@]}"))
  done
  for s in "${SERVERS[@]}"; do
    R[$s.rps]=$(median "$s.plain.rps")
    R[$s.p99]="$(median "$s.plain.p99")ms"
  done
}

# tls_rounds: over HTTPS, the 1 GiB transfers on tolvo-server, nginx and the ceiling, the
# disk's rate, handshakes and keep-alive small GETs on tolvo-server and nginx.
tls_rounds() {
  TPORT[tolvo]=${PORT[tolvo]}
  TPORT[ceiling]=$CEILING_PORT
  local order=(tolvo ceiling) peers=(tolvo) s round w
  if [[ -n ${PORT[nginx]:-} ]]; then
    TPORT[nginx]=${PORT[nginx]}
    order=(tolvo nginx ceiling) peers=(tolvo nginx)
  fi
  for round in $(seq 1 "$ROUNDS"); do
    for w in "get 1" "get 4" "put 1" "put 4"; do
      for s in "${order[@]}"; do bulk "$s" "$round" $w; done
    done
    R[dd.round.$round]=$(dd_rate)
    R[limit.put1.$round]=$(awk -v a="${R[ceiling.put1.$round]}" -v b="${R[dd.round.$round]}" \
      'BEGIN {if (a !~ /^[0-9.]+$/) print "n/a"; else print (a + 0 < b + 0) ? a : b}')
    for s in "${peers[@]}"; do handshakes "$s" "$round"; done
    for s in "${peers[@]}"; do small "$s" "$round" "https://127.0.0.1:${TPORT[$s]}/dav/small.bin" tls; done
    order=($(turn "${order[@]}"))
    peers=($(turn "${peers[@]}"))
  done
  R[tolvo.hwm.rounds]=$(vm_hwm "$TOLVO_PID")
}

# figures KEY: the numeric figures of R[KEY.1] ... R[KEY.ROUNDS], one a line.
figures() {
  local r
  for r in $(seq 1 "$ROUNDS"); do
    [[ ${R[$1.$r]:-} =~ ^[0-9.]+$ ]] && echo "${R[$1.$r]}"
  done
  return 0
}

# median KEY: the median of the rounds, or "n/a".
median() {
  figures "$1" | sort -g | awk '{v[NR] = $1} END {
    if (NR == 0) { print "n/a"; exit }
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf (m >= 100 ? "%.0f" : "%.2f"), m }'
}

# cell KEY: "median (min–max)" over the rounds, with the failed rounds counted.
cell() {
  local r failed=0
  for r in $(seq 1 "$ROUNDS"); do [[ ${R[$1.$r]:-} == fail ]] && failed=$((failed + 1)); done
  figures "$1" | sort -g | awk -v failed="$failed" '
    function f(x) { return sprintf(x >= 100 ? "%.0f" : (x >= 10 ? "%.1f" : "%.2f"), x) }
    {v[NR] = $1} END {
    if (NR == 0) { print failed ? "fail" : "n/a"; exit }
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    out = f(m)
    if (NR > 1) out = out " (" f(v[1]) "–" f(v[NR]) ")"
    if (failed) out = out " " failed "×fail"
    print out }'
}

# per_round OUT A B: R[OUT.r] = R[A.r] / R[B.r] for each round.
per_round() {
  local r
  for r in $(seq 1 "$ROUNDS"); do R[$1.$r]=$(div "${R[$2.$r]:-}" "${R[$3.$r]:-}"); done
}

# goal KEY OP LIMIT: "met" or "missed" for the median of KEY against LIMIT.
goal() { verdict "$(median "$1")" "$2" "$3"; }

print_rounds() {
  local s d
  for s in tolvo nginx ceiling; do
    for d in get put; do
      per_round "$s.${d}41" "$s.${d}4" "$s.${d}1"
      per_round "$s.${d}1.÷ceiling" "$s.${d}1" "ceiling.${d}1"
      per_round "$s.${d}4.÷ceiling" "$s.${d}4" "ceiling.${d}4"
      per_round "$s.${d}1.cpu.÷ceiling" "$s.${d}1.cpu" "ceiling.${d}1.cpu"
    done
  done
  per_round tolvo.put1.÷limit tolvo.put1 limit.put1
  per_round tolvo.put4.÷dd tolvo.put4 dd.round
  per_round tolvo.get1.÷nginx tolvo.get1 nginx.get1
  per_round tolvo.put1.÷nginx tolvo.put1 nginx.put1
  per_round tolvo.get1.plain.÷copy tolvo.get1.plain ceiling.get1.plain
  local m k
  for m in hs hs.cpu tls.rps tls.p99 tls.cpu plain.rps plain.p99 plain.cpu plain.cs plain.mig; do
    per_round "tolvo.$m.÷nginx" "tolvo.$m" "nginx.$m"
  done

  trow() { printf '| %-44s | %-20s | %-20s | %-20s | %-18s | %-28s | %-7s |\n' "$@"; }
  echo
  echo "### Transfers, handshakes and small requests: median of $ROUNDS rounds (min–max)"
  echo
  echo "Bulk client bench-tls_client (1 MiB calls) for every 1 GiB transfer; the ceiling is bench-tls_ceiling"
  echo "(TLS: GET from memory, PUT dropped; plain HTTP: the hosted 1 GiB file copied with read() and write()"
  echo "of 1 MiB). CPU is the server's user + system time from /proc over the transfer (nginx: master and"
  echo "workers); context switches and migrations from perf stat on every thread. The 4-connection rows move"
  echo "4 GiB (4 files) and give their summed rate. 'ratio' compares figures of the same round."
  echo "Workers: nginx worker_processes ${NGINX_WORKERS:-auto}, ${R[nginx.workers]:-n/a} worker processes; tolvo-server one loop"
  echo "thread for every two cores (the default), $(getconf _NPROCESSORS_ONLN) cores; neither is pinned to cores."
  echo
  trow "workload" "tolvo" "nginx" "ceiling / reference" "ratio" "target" "result"
  trow "---" "---:" "---:" "---:" "---:" "---" "---"
  trow "HTTPS GET 1 GiB, 1 connection, MB/s" "$(cell tolvo.get1)" "$(cell nginx.get1)" "$(cell ceiling.get1)" \
    "$(median tolvo.get1.÷ceiling) ÷ceiling" ">= 0.9 × ceiling" "$(goal tolvo.get1.÷ceiling ">=" 0.9)"
  trow "HTTPS GET 4 × 1 GiB, 4 connections, MB/s" "$(cell tolvo.get4)" "$(cell nginx.get4)" "$(cell ceiling.get4)" \
    "$(median tolvo.get4.÷ceiling) ÷ceiling" "" ""
  trow "  4 connections ÷ 1" "$(cell tolvo.get41)" "$(cell nginx.get41)" "$(cell ceiling.get41)" "" \
    ">= 3.5" "$(goal tolvo.get41 ">=" 3.5)"
  local put4=missed
  [[ $(goal tolvo.put41 ">=" 3.5) == met || $(goal tolvo.put4.÷dd ">=" 0.9) == met ]] && put4=met
  trow "HTTPS PUT 1 GiB, 1 connection, MB/s" "$(cell tolvo.put1)" "$(cell nginx.put1)" "$(cell ceiling.put1)" \
    "$(median tolvo.put1.÷limit) ÷min(ceil,dd)" ">= 0.9 × min(ceiling, dd)" "$(goal tolvo.put1.÷limit ">=" 0.9)"
  trow "HTTPS PUT 4 × 1 GiB, 4 connections, MB/s" "$(cell tolvo.put4)" "$(cell nginx.put4)" "$(cell ceiling.put4)" \
    "$(median tolvo.put4.÷dd) ÷dd" "" ""
  trow "  4 connections ÷ 1" "$(cell tolvo.put41)" "$(cell nginx.put41)" "$(cell ceiling.put41)" "" \
    ">= 3.5, or >= 0.9 × dd" "$put4"
  trow "disk: dd conv=fsync of 1 GiB, MB/s" "" "" "$(cell dd.round)" "" "" ""
  trow "server CPU s per GiB: GET, 1 connection" "$(cell tolvo.get1.cpu)" "$(cell nginx.get1.cpu)" \
    "$(cell ceiling.get1.cpu)" "$(median tolvo.get1.cpu.÷ceiling) ÷ceiling" "" ""
  trow "  GET, 4 connections" "$(cell tolvo.get4.cpu)" "$(cell nginx.get4.cpu)" "$(cell ceiling.get4.cpu)" "" "" ""
  trow "  PUT, 1 connection" "$(cell tolvo.put1.cpu)" "$(cell nginx.put1.cpu)" "$(cell ceiling.put1.cpu)" \
    "$(median tolvo.put1.cpu.÷ceiling) ÷ceiling" "" ""
  trow "  PUT, 4 connections" "$(cell tolvo.put4.cpu)" "$(cell nginx.put4.cpu)" "$(cell ceiling.put4.cpu)" "" "" ""
  trow "bulk client CPU s per GiB: GET, 1 conn." "$(cell tolvo.get1.ccpu)" "$(cell nginx.get1.ccpu)" \
    "$(cell ceiling.get1.ccpu)" "" "" ""
  trow "  PUT, 1 connection" "$(cell tolvo.put1.ccpu)" "$(cell nginx.put1.ccpu)" "$(cell ceiling.put1.ccpu)" "" "" ""
  trow "full TLS handshakes/s ($HANDSHAKE_THREADS clients, GET 4 KiB each)" "$(cell tolvo.hs)" "$(cell nginx.hs)" "" \
    "$(median tolvo.hs.÷nginx) ÷nginx" ">= nginx" "$(goal tolvo.hs.÷nginx ">=" 1)"
  trow "  server CPU µs per connection" "$(cell tolvo.hs.cpu)" "$(cell nginx.hs.cpu)" "" \
    "$(median tolvo.hs.cpu.÷nginx) ÷nginx" "" ""
  trow "HTTPS keep-alive GET 4 KiB, 64 conn., /s" "$(cell tolvo.tls.rps)" "$(cell nginx.tls.rps)" "" \
    "$(median tolvo.tls.rps.÷nginx) ÷nginx" ">= nginx" "$(goal tolvo.tls.rps.÷nginx ">=" 1)"
  trow "  p99 latency, ms" "$(cell tolvo.tls.p99)" "$(cell nginx.tls.p99)" "" "$(median tolvo.tls.p99.÷nginx) ÷nginx" "" ""
  trow "  server CPU µs per request" "$(cell tolvo.tls.cpu)" "$(cell nginx.tls.cpu)" "" \
    "$(median tolvo.tls.cpu.÷nginx) ÷nginx" "" ""
  trow "HTTP keep-alive GET 4 KiB, 64 conn., /s" "$(cell tolvo.plain.rps)" "$(cell nginx.plain.rps)" "" \
    "$(median tolvo.plain.rps.÷nginx) ÷nginx" ">= 0.5 × nginx" "$(goal tolvo.plain.rps.÷nginx ">=" 0.5)"
  trow "  server CPU µs per request" "$(cell tolvo.plain.cpu)" "$(cell nginx.plain.cpu)" "" \
    "$(median tolvo.plain.cpu.÷nginx) ÷nginx" "<= 2 × nginx" "$(goal tolvo.plain.cpu.÷nginx "<=" 2)"
  trow "  p99 latency, ms" "$(cell tolvo.plain.p99)" "$(cell nginx.plain.p99)" "" \
    "$(median tolvo.plain.p99.÷nginx) ÷nginx" "<= 2 × nginx" "$(goal tolvo.plain.p99.÷nginx "<=" 2)"
  trow "  context switches per request" "$(cell tolvo.plain.cs)" "$(cell nginx.plain.cs)" "" \
    "$(median tolvo.plain.cs.÷nginx) ÷nginx" "reported" ""
  trow "  CPU migrations per request" "$(cell tolvo.plain.mig)" "$(cell nginx.plain.mig)" "" \
    "$(median tolvo.plain.mig.÷nginx) ÷nginx" "reported" ""
  trow "HTTP GET 1 GiB, 1 connection, MB/s" "$(cell tolvo.get1.plain)" "$(cell nginx.get1.plain)" \
    "$(cell ceiling.get1.plain)" "$(median tolvo.get1.plain.÷copy) ÷copy loop" ">= 0.9 × copy loop" \
    "$(goal tolvo.get1.plain.÷copy ">=" 0.9)"
  trow "  server CPU s per GiB" "$(cell tolvo.get1.plain.cpu)" "$(cell nginx.get1.plain.cpu)" \
    "$(cell ceiling.get1.plain.cpu)" "" "" ""
  trow "$IDLE_CONNECTIONS idle HTTPS connections, KiB each" "${R[tolvo.idle.kib]:-n/a}" "${R[nginx.idle.kib]:-n/a}" "" \
    "" "<= 8" "$(verdict "${R[tolvo.idle.kib]:-n/a}" "<=" 8)"
  echo
  echo "Idle connections: resident set (KiB) before and with them open, 3 s after the last had its GET:" \
    "tolvo ${R[tolvo.idle.before]:-n/a} → ${R[tolvo.idle.after]:-n/a} (${R[tolvo.idle.open]:-0} open)," \
    "nginx ${R[nginx.idle.before]:-n/a} → ${R[nginx.idle.after]:-n/a} (${R[nginx.idle.open]:-0} open, master and workers summed)."
  echo "Negotiated: tolvo ${R[tolvo.cipher]:-n/a}, nginx ${R[nginx.cipher]:-n/a}, ceiling ${R[ceiling.cipher]:-n/a}."
  echo "tolvo-server VmHWM after the HTTPS rounds (4 connections at once included), before the idle connections:" \
    "${R[tolvo.hwm.rounds]:-n/a} KiB."
}
