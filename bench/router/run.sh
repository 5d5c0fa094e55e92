#!/usr/bin/env bash
# The router as deployed against nginx and haproxy: the stand-in, zv-router
# on a fresh home with its default configuration (request log on), the
# engine benchmark's HTTP/1.1 and gRPC backends registered with the router
# over gRPC as a node's services would be, nginx (access log on, buffered)
# and haproxy in front of the same backends. The three proxies are pinned to
# the same cores with the same worker count; backends and load generators
# (wrk, h2load, the gRPC client) run on other cores. Every part runs in
# ROUNDS interleaved rounds; each round prints its rates and ratios, and
# the machine's steal time over the round (rerun when above 5 %), and for
# zv-router the rotations of its request log the round saw (a round lasts
# long enough for several at the default 100 MB: the rotation's cost is in
# the figures, as deployed).
#
# Parts: HTTP/1.1 with 3 B, 4 KiB and 1 MiB bodies; h2c to an h2c backend
# (h2load posting a gRPC frame); HTTP/2 to an HTTP/1.1 backend; gRPC unary
# (grpc++ client); memory of IDLE idle keep-alive connections. At the end
# the request logs of zv-router (rotated files included) and nginx are
# checked against the requests each answered.
#
# Usage: bench/router/run.sh [build-dir]
#   env: THREADS (4) PROXY_CPUS (12-15) BACKEND_CPUS (6-9) LOAD_CPUS (10-11)
#        CONNS (100) DURATION (seconds, 15) ROUNDS (3) IDLE (10000) PARTS (all)
#        BASE_PORT (18280) PERF (empty; 1: after each part's rounds, one more
#        run through zv-router under perf, its flat profile's top entries)
#        PERF_CALLERS (empty; symbols, e.g. "malloc free": with PERF, the run
#        is recorded with DWARF call graphs, each symbol's callers printed and
#        the recording kept as BUILD/perf-router-PART.data)
set -euo pipefail
BUILD=${1:-build}
THREADS=${THREADS:-4}
PROXY_CPUS=${PROXY_CPUS:-12-15}
BACKEND_CPUS=${BACKEND_CPUS:-6-9}
LOAD_CPUS=${LOAD_CPUS:-10-11}
CONNS=${CONNS:-100}
DURATION=${DURATION:-15}
ROUNDS=${ROUNDS:-3}
IDLE=${IDLE:-10000}
PARTS=${PARTS:-"h1-3 h1-4k h1-1m h2c h2-h1 grpc idle"}
BASE=${BASE_PORT:-18280}
BACKEND_PORT=$BASE ACCESS_PORT=$((BASE + 1)) REPO_PORT=$((BASE + 2)) EXT_PORT=$((BASE + 3))
INT_PORT=$((BASE + 4)) API_PORT=$((BASE + 5)) GRPC_PORT=$((BASE + 6)) NGINX_PORT=$((BASE + 7))
NGINX_H2_PORT=$((BASE + 8)) HAPROXY_PORT=$((BASE + 9)) HAPROXY_H2_PORT=$((BASE + 10)) GRPC_BACKEND_PORT=$((BASE + 11))
for b in bench/gantry/gantry_bench_backend bench/gantry/gantry_bench_grpc_backend bench/gantry/gantry_bench_grpc_client \
  cmd/zv-standin/zv-standin cmd/zv-router/zv-router bench/router/zv_bench_register bench/router/zv_bench_idle; do
  [[ -x "$BUILD/$b" ]] || { echo "missing $BUILD/$b; build first" >&2; exit 1; }
done
# A proxy or backend left from an earlier run would share the ports (SO_REUSEPORT).
if ss -ltn | awk '{print $4}' | grep -qE ":($BASE|$((BASE + 3))|$((BASE + 7))|$((BASE + 9)))\$"; then
  echo "ports from $BASE are in use; is an earlier run still up?" >&2
  exit 1
fi
for t in nginx haproxy wrk h2load taskset; do
  command -v "$t" >/dev/null || { echo "missing $t; run scripts/install-deps" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)"  # the idle part needs IDLE descriptors in each proxy
NOFILE=$(ulimit -n)
. "$(dirname "$0")/stack.sh"
. "$(dirname "$0")/../lib.sh"
# Backgrounded (`on_proxy prog &`), exec keeps $! the program itself.
on_proxy() { exec taskset -c "$PROXY_CPUS" "$@"; }
on_backend() { exec taskset -c "$BACKEND_CPUS" "$@"; }
on_load() { taskset -c "$LOAD_CPUS" "$@"; }

# --- backends, stand-in, router --------------------------------------------
on_backend "$BUILD/bench/gantry/gantry_bench_backend" "$BACKEND_PORT" "$THREADS" & pids+=($!)
on_backend "$BUILD/bench/gantry/gantry_bench_grpc_backend" "$GRPC_BACKEND_PORT" & pids+=($!)
start_standin taskset -c "$BACKEND_CPUS"
start_router taskset -c "$PROXY_CPUS"
"$BUILD/bench/router/zv_bench_register" "localhost:$GRPC_PORT" zvbench@bench1 bench-node "$BACKEND_PORT" '/bench/.*'
# The gRPC service's own path is the router's; a prefix the router strips.
"$BUILD/bench/router/zv_bench_register" "localhost:$GRPC_PORT" zvbenchgrpc@bench1 bench-node "$GRPC_BACKEND_PORT" \
  '/bench-grpc/(.*)' http2 '/$1'
wait_http "http://127.0.0.1:$EXT_PORT/bench/3"

# --- nginx: access log on, buffered ----------------------------------------
to_origin='location / { proxy_pass http://origin; proxy_http_version 1.1; proxy_set_header Connection "";
      proxy_set_header Host $host; proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for; }'
write_nginx_conf "$TMP" "$THREADS" <<CONF
  log_format bench escape=json '{"BackendAddr":"\$upstream_addr","ClientAddr":"\$remote_addr:\$remote_port",'
    '"DownstreamContentSize":\$body_bytes_sent,"DownstreamStatus":\$status,"Duration":\$request_time,'
    '"RequestMethod":"\$request_method","RequestPath":"\$request_uri","StartUTC":"\$time_iso8601",'
    '"request_User-Agent":"\$http_user_agent","level":"info","msg":"","time":"\$time_iso8601"}';
  upstream origin { server 127.0.0.1:$BACKEND_PORT; keepalive 1000; }
  upstream grpc_origin { server 127.0.0.1:$GRPC_BACKEND_PORT; keepalive 1000; keepalive_requests 100000000; }
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$NGINX_PORT reuseport;
    access_log $TMP/nginx/logs/access.log bench buffer=64k flush=1s;
    $to_origin
  }
  server {
    listen 127.0.0.1:$NGINX_H2_PORT http2 reuseport;
    access_log $TMP/nginx/logs/access.log bench buffer=64k flush=1s;
    http2_max_concurrent_streams 1024;
    location /com.zorvik. { grpc_pass grpc://grpc_origin; }
    $to_origin
  }
CONF
sed -i "s/worker_connections 4096;/worker_connections $NOFILE;/; s/^daemon off;/daemon off;\nworker_rlimit_nofile $NOFILE;/" \
  "$TMP/nginx/nginx.conf"
on_proxy nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" & pids+=($!)
nginx_pid=$!

# --- haproxy -----------------------------------------------------------------
cat > "$TMP/haproxy.cfg" <<CONF
global
  nbthread $THREADS
  maxconn $((IDLE > 4500 ? IDLE + 500 : 5000))
  no strict-limits  # the descriptor limit may be lower than two per connection
defaults
  mode http
  option http-keep-alive
  timeout connect 5s
  timeout client 300s
  timeout server 300s
  timeout http-keep-alive 300s
frontend h1
  bind 127.0.0.1:$HAPROXY_PORT
  option forwardfor
  default_backend web
frontend h2
  bind 127.0.0.1:$HAPROXY_H2_PORT proto h2
  option forwardfor
  use_backend grpc if { path_beg /com.zorvik. }
  default_backend web
backend web
  http-reuse always
  server s1 127.0.0.1:$BACKEND_PORT
backend grpc
  http-reuse always
  server g1 127.0.0.1:$GRPC_BACKEND_PORT proto h2
CONF
on_proxy haproxy -db -f "$TMP/haproxy.cfg" & pids+=($!)
haproxy_pid=$!
wait_http "http://127.0.0.1:$NGINX_PORT/bench/3"
wait_http "http://127.0.0.1:$HAPROXY_PORT/bench/3"

# --- measuring -----------------------------------------------------------------
steal_ticks() { awk '/^cpu / {print $9, $2+$3+$4+$5+$6+$7+$8+$9}' /proc/stat; }
# Each run also gives the requests answered and how many more may have been
# sent without an answer (in flight when the run ended): the request logs are
# checked against them at the end.
run_wrk() { # url -> "rate p99_ms answered in_flight"
  local out rate p99 n
  out=$(on_load wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency "$1")
  rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}' <<<"$out")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then echo "warning: errors from $1: $(grep 'Non-2xx\|Socket errors' <<<"$out")" >&2; fi
  echo "$rate $p99 ${n:-0} $CONNS"
}
printf '\x00\x00\x00\x00\x00' > "$TMP/ping.bin"  # an empty PingRequest as one gRPC message
PING=/com.zorvik.router.v1.system.HealthResource/Ping
run_h2load() { # url [grpc] -> "rate p99_ms answered in_flight"
  local out rate p99 counts warm a1 f1 a2 f2 args=()
  [[ ${2:-} == grpc ]] && args=(-H 'content-type: application/grpc' -H 'te: trailers' -d "$TMP/ping.bin")
  # A warm-up of a known number of requests (h2load's own warm-up time
  # would send requests it does not count).
  warm=$(on_load h2load -t"$THREADS" -c"$CONNS" -m16 -n $((CONNS * 16 * 4)) "${args[@]}" "$1" |
    awk '/^requests:/ {gsub(",", ""); print $6 + 0, $4 - $6}')
  out=$(on_load h2load -t"$THREADS" -c"$CONNS" -m16 -D "$DURATION" "${args[@]}" --log-file "$TMP/h2load.log" "$1")
  rate=$(awk '/^finished in/ {gsub(",", "", $4); print $4}' <<<"$out")
  if ! grep -q "status codes: .* 0 3xx, 0 4xx, 0 5xx" <<<"$out" || grep -q "errored [1-9]" <<<"$out"; then
    echo "warning: errors from $1: $(grep -E 'status codes|requests:' <<<"$out" | tr '\n' ' ')" >&2
  fi
  p99=$(awk '{print $3}' "$TMP/h2load.log" | sort -n | awk '{v[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.3f", v[i]/1000}')
  # "requests: N total, N started, N done, N succeeded, ...": done ones were
  # answered, started ones not done were in flight.
  counts=$(awk '/^requests:/ {gsub(",", ""); print $6 + 0, $4 - $6}' <<<"$out")
  read -r a1 f1 <<<"${warm:-0 0}"
  read -r a2 f2 <<<"${counts:-0 0}"
  echo "$rate $p99 $((a1 + a2)) $((f1 + f2))"
}
run_grpc() { # host:port path -> "rate p99_ms answered in_flight"
  local rate p99 err calls
  read -r rate p99 err calls < <(on_load "$BUILD/bench/gantry/gantry_bench_grpc_client" "$1" "$THREADS" "$DURATION" "$2")
  [[ $err == 0 ]] || echo "warning: $err failed calls through $1" >&2
  echo "$rate $p99 $((calls - err)) $err"
}
# One part through one proxy -> "rate p99_ms answered in_flight".
measure() { # part proxy
  local part=$1 proxy=$2 h1 h2 grpc_path=$PING
  case $proxy in
    router) h1=$EXT_PORT h2=$EXT_PORT grpc_path=/bench-grpc$PING ;;
    nginx) h1=$NGINX_PORT h2=$NGINX_H2_PORT ;;
    haproxy) h1=$HAPROXY_PORT h2=$HAPROXY_H2_PORT ;;
  esac
  case $part in
    h1-3) run_wrk "http://127.0.0.1:$h1/bench/3" ;;
    h1-4k) run_wrk "http://127.0.0.1:$h1/bench/4096" ;;
    h1-1m) run_wrk "http://127.0.0.1:$h1/bench/1048576" ;;
    h2c) run_h2load "http://127.0.0.1:$h2$grpc_path" grpc ;;
    h2-h1) run_h2load "http://127.0.0.1:$h2/bench/3" ;;
    grpc) run_grpc "127.0.0.1:$h2" "$grpc_path" ;;
  esac
}
rss_kb() { # pid... -> summed resident set of the processes and their children
  local total=0 p
  for p in "$@" $(pgrep -P "$(tr ' ' ',' <<<"$*")" || true); do
    total=$((total + $(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
# Bytes of resident memory per idle keep-alive connection -> "bytes answered".
measure_idle() { # proxy
  local port pid before after fifo="$TMP/idle.in" out="$TMP/idle.out"
  case $1 in
    router) port=$EXT_PORT pid=$router_pid ;;
    nginx) port=$NGINX_PORT pid=$nginx_pid ;;
    haproxy) port=$HAPROXY_PORT pid=$haproxy_pid ;;
  esac
  before=$(rss_kb "$pid")
  rm -f "$fifo" "$out"
  mkfifo "$fifo"
  on_load "$BUILD/bench/router/zv_bench_idle" "$port" "$IDLE" /bench/3 <"$fifo" >"$out" &
  local client=$!
  exec 7>"$fifo"
  for _ in $(seq 1200); do grep -q ready "$out" 2>/dev/null && break; sleep 0.1; done
  sleep 1
  after=$(rss_kb "$pid")
  exec 7>&-
  wait "$client" || true
  local answered
  answered=$(awk '{print $2}' "$out")
  awk -v a="$after" -v b="$before" -v n="$IDLE" -v got="${answered:-0}" 'BEGIN { printf "%.0f %d\n", (a-b)*1024/n, got }'
}

# Lines in the request logs: zv-router's with its rotated files (compressed
# ones unless still being compressed), nginx's after its buffer is flushed.
router_log_lines() {
  local n=0 f
  for f in "$TMP"/home/var/log/router-request*.log* "$TMP"/home/var/log/archived/router-request*; do
    [[ -f $f ]] || continue
    if [[ $f == *.gz ]]; then
      [[ -f ${f%.gz} ]] && continue
      n=$((n + $(zcat "$f" 2>/dev/null | wc -l)))
    else
      n=$((n + $(wc -l <"$f")))
    fi
  done
  echo "$n"
}
nginx_log_lines() { kill -USR1 "$nginx_pid"; sleep 1; wc -l <"$TMP/nginx/logs/access.log"; }
# The names of the request log's rotated files (compressed or not) so far:
# each rotation makes one, and the retention's removals do not hide new ones.
router_rotated() {
  find "$TMP/home/var/log" -name 'router-request-*' -printf '%f\n' 2>/dev/null | sed 's/\.gz$//' | sort -u
}
declare -A sent=([router]=0 [nginx]=0) slack=([router]=0 [nginx]=0)
log0_router=$(router_log_lines)
log0_nginx=$(nginx_log_lines)

printf 'load: %s; proxies on CPUs %s (%s workers each), backends on %s, load on %s; %s rounds of %ss\n' \
  "$(uptime | sed 's/.*load average: //')" "$PROXY_CPUS" "$THREADS" "$BACKEND_CPUS" "$LOAD_CPUS" "$ROUNDS" "$DURATION"
router_threads=$(ls "/proc/$router_pid/task" | wc -l)
printf 'zv-router runs %s threads\n' "$router_threads"
# Idle connections first, on proxies that have served nothing yet: memory a
# load grew before would hide what the connections cost. Later rounds show
# what they cost once memory is warm.
if [[ " $PARTS " == *" idle "* ]]; then
  echo
  printf '%-10s %16s %10s\n' "idle" "bytes/conn" "answered"
  for round in $(seq "$ROUNDS"); do
    for p in router nginx haproxy; do
      read -r bytes got < <(measure_idle "$p")
      [[ -n ${sent[$p]:-} ]] && sent[$p]=$((sent[$p] + got))
      printf '%-10s %16s %10s   (round %s)\n' "$p" "$bytes" "$got" "$round"
    done
  done
fi
count_sent() { # proxy answered in_flight
  [[ -n ${sent[$1]:-} ]] || return 0
  sent[$1]=$((sent[$1] + ${2:-0}))
  slack[$1]=$((slack[$1] + ${3:-0}))
}
for p in router nginx haproxy; do  # warm up
  read -r _ _ n f < <(measure h1-3 "$p")
  count_sent "$p" "$n" "$f"
done
declare -A rates p99s
for part in $PARTS; do
  [[ $part == idle ]] && continue
  echo
  printf '%-6s %-5s %11s %11s %11s %8s %8s %8s %8s %8s %8s %4s %7s\n' "$part" round "router/s" "nginx/s" "haproxy/s" \
    "r/nginx" "r/hapx" "p99 r" "p99 n" "p99 h" "p99r/n" "rot" "steal%"
  for round in $(seq "$ROUNDS"); do
    read -r s0 t0 < <(steal_ticks)
    # Interleaved: each round starts with another proxy.
    order=(router nginx haproxy)
    shift_by=$(((round - 1) % 3))
    order=("${order[@]:$shift_by}" "${order[@]:0:$shift_by}")
    for p in "${order[@]}"; do
      [[ $p == router ]] && router_rotated > "$TMP/rotated.before"
      read -r "r_$p" "l_$p" n f < <(measure "$part" "$p")
      [[ $p == router ]] && rotations=$(router_rotated | comm -13 "$TMP/rotated.before" - | wc -l)
      count_sent "$p" "$n" "$f"
    done
    read -r s1 t1 < <(steal_ticks)
    rates[$part,$round]="$r_router $r_nginx $r_haproxy"
    p99s[$part,$round]="$l_router $l_nginx $l_haproxy"
    awk -v part="$part" -v rd="$round" -v a="$r_router" -v b="$r_nginx" -v c="$r_haproxy" -v pa="$l_router" \
      -v pb="$l_nginx" -v pc="$l_haproxy" -v rot="$rotations" -v s="$((s1 - s0))" -v t="$((t1 - t0))" \
      'BEGIN { printf "%-6s %-5s %11.0f %11.0f %11.0f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %4d %7.1f\n", part, rd, a, b, c, a/b, a/c, pa, pb, pc, pb ? pa/pb : 0, rot, t ? 100*s/t : 0 }'
  done
  if [[ -n ${PERF:-} ]]; then
    graph=()
    [[ -n ${PERF_CALLERS:-} ]] && graph=(--call-graph dwarf,16384)
    perf record -q -F 999 "${graph[@]}" -p "$router_pid" -o "$TMP/perf.data" -- sleep "$DURATION" 2>/dev/null &
    perf_pid=$!
    read -r _ _ n f < <(measure "$part" router)
    count_sent router "$n" "$f"
    wait "$perf_pid" || true
    echo "profile of zv-router, $part (share of samples, symbol):"
    { perf report -q -i "$TMP/perf.data" -g none --no-children --sort sym --percent-limit 0.7 2>/dev/null || true; } |
      head -30
    for sym in ${PERF_CALLERS:-}; do
      echo "callers of $sym:"
      { perf report -q -i "$TMP/perf.data" --no-children --sort sym -S "$sym" -G --percent-limit 0.3 2>/dev/null ||
        true; } | grep -v '^$' | head -80
    done
    [[ -n ${PERF_CALLERS:-} ]] && cp "$TMP/perf.data" "$BUILD/perf-router-$part.data"
  fi
done

echo
# Each answered request has its line; requests still in flight when a run
# ended may have one too. Anything else is a lost or a duplicated line.
sleep 1  # the router's writer hands its buffers to the file every 200 ms
for p in router nginx; do
  if [[ $p == router ]]; then lines=$(($(router_log_lines) - log0_router)); else lines=$(($(nginx_log_lines) - log0_nginx)); fi
  verdict=ok
  ((lines >= sent[$p] && lines <= sent[$p] + slack[$p])) || verdict="MISMATCH"
  # The router's default retention keeps 10 rotated request logs: once that
  # many exist, the oldest lines are gone by design and only an excess counts.
  rotated=$(find "$TMP/home/var/log" -name 'router-request-*' 2>/dev/null | wc -l)
  if [[ $p == router && $verdict == MISMATCH && $rotated -ge 10 && $lines -lt ${sent[$p]} ]]; then
    verdict="not checked: the oldest rotated files were removed by the 10-file retention"
  fi
  printf 'request log of %-9s %10s lines for %10s answered requests (+ up to %s in flight at the ends of runs): %s\n' \
    "$p" "$lines" "${sent[$p]}" "${slack[$p]}" "$verdict"
done
