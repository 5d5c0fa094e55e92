#!/usr/bin/env bash
# Instructions per proxied HTTP/1.1 request, zv-router against nginx, counted
# by callgrind (for machines without hardware counters, and for figures a
# busy machine does not blur). Both proxies run under callgrind in front of
# the engine benchmark's backend: zv-router on a fresh home with its default
# configuration (request log on) and the backend registered over gRPC, nginx
# as one process with its access log on (buffered). Each target is warmed
# up, the counters are zeroed, REQUESTS keep-alive requests are made (h2load
# --h1, CONNS connections) and the dump's total is divided by REQUESTS. The
# figure covers every thread of the proxy, user space only; for zv-router it
# is also given for the engine's I/O threads alone, since its periodic
# background work (heartbeats, topology reads, gRPC polling) runs by the
# clock and weighs some fifty times more under callgrind than at full speed.
#
# A target written "h2:/path" is asked by HTTP/2 clients (h2load, 16 streams
# per connection), so that the HTTP/2 to HTTP/1.1 path is counted too; nginx
# then listens with http2 as well.
#
# Usage: bench/router/instructions.sh [build-dir]
#   env: REQUESTS (2000) CONNS (10) TARGETS ("/bench/3 /bench/4096 h2:/bench/3") BASE_PORT (18380)
#        PROFILE_DIR (keeps the dumps there, for callgrind_annotate; names are not
#        compressed, so each dump reads on its own)
set -euo pipefail
BUILD=${1:-build}
REQUESTS=${REQUESTS:-2000}
CONNS=${CONNS:-10}
TARGETS=${TARGETS:-"/bench/3 /bench/4096 h2:/bench/3"}
BASE=${BASE_PORT:-18380}
BACKEND_PORT=$BASE ACCESS_PORT=$((BASE + 1)) REPO_PORT=$((BASE + 2)) EXT_PORT=$((BASE + 3))
INT_PORT=$((BASE + 4)) API_PORT=$((BASE + 5)) GRPC_PORT=$((BASE + 6)) NGINX_PORT=$((BASE + 7))
for b in bench/gantry/gantry_bench_backend cmd/zv-standin/zv-standin cmd/zv-router/zv-router bench/router/zv_bench_register; do
  [[ -x "$BUILD/$b" ]] || { echo "missing $BUILD/$b; build first" >&2; exit 1; }
done
for t in nginx valgrind callgrind_control h2load curl; do
  command -v "$t" >/dev/null || { echo "missing $t; run scripts/install-deps" >&2; exit 1; }
done
. "$(dirname "$0")/stack.sh"
. "$(dirname "$0")/../lib.sh"

"$BUILD/bench/gantry/gantry_bench_backend" "$BACKEND_PORT" 2 & pids+=($!)
start_standin
start_router valgrind --tool=callgrind --compress-strings=no --callgrind-out-file="$TMP/router.out"
"$BUILD/bench/router/zv_bench_register" "localhost:$GRPC_PORT" zvbench@bench1 bench-node "$BACKEND_PORT" '/bench/.*'
wait_http "http://127.0.0.1:$EXT_PORT/bench/3"

write_nginx_conf "$TMP" 1 <<CONF
  log_format bench escape=json '{"BackendAddr":"\$upstream_addr","ClientAddr":"\$remote_addr:\$remote_port",'
    '"DownstreamContentSize":\$body_bytes_sent,"DownstreamStatus":\$status,"Duration":\$request_time,'
    '"RequestMethod":"\$request_method","RequestPath":"\$request_uri","StartUTC":"\$time_iso8601",'
    '"request_User-Agent":"\$http_user_agent","level":"info","msg":"","time":"\$time_iso8601"}';
  upstream origin { server 127.0.0.1:$BACKEND_PORT; keepalive 1000; }
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    listen 127.0.0.1:$((NGINX_PORT + 10)) http2;
    access_log $TMP/nginx/logs/access.log bench buffer=64k flush=1s;
    location / { proxy_pass http://origin; proxy_http_version 1.1; proxy_set_header Connection "";
      proxy_set_header Host \$host; proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for; }
  }
CONF
sed -i "s/^daemon off;/daemon off;\nmaster_process off;/" "$TMP/nginx/nginx.conf"
valgrind --tool=callgrind --compress-strings=no --callgrind-out-file="$TMP/nginx.out" nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" 2>"$TMP/nginx.log" & pids+=($!)
nginx_pid=$!
wait_http "http://127.0.0.1:$NGINX_PORT/bench/3" 1200

# Instructions of `pid` over REQUESTS requests to `url` (over HTTP/2 when
# `protocol` is h2).
count() { # name pid url protocol
  local how=(--h1)
  [[ $4 == h2 ]] && how=(-m 16)
  h2load "${how[@]}" -n 500 -c "$CONNS" "$3" >/dev/null  # warm-up
  callgrind_control -z "$2" >/dev/null 2>&1
  local out
  out=$(h2load "${how[@]}" -n "$REQUESTS" -c "$CONNS" "$3")
  grep -q "$REQUESTS succeeded" <<<"$out" || echo "warning: $1: $(grep '^requests:' <<<"$out")" >&2
  rm -f "$TMP/$1.out".*
  callgrind_control -d "$2" >/dev/null 2>&1
  local total engine
  total=$(cat "$TMP/$1.out".* | awk '/^totals:/ {t += $2} /^summary:/ {s += $2} END {print t ? t : s}')
  # The inclusive cost of the engine's I/O thread body (zv-router only).
  engine=$(callgrind_annotate --inclusive=yes --threshold=100 --auto=no "$TMP/$1.out".* 2>/dev/null |
    awk '!n && /gantry::Server::Start\(\)::\{lambda\(\)#2\}/ {gsub(",", "", $1); n = $1} END {print n + 0}' || true)
  if [[ -n ${PROFILE_DIR:-} ]]; then mkdir -p "$PROFILE_DIR" && cat "$TMP/$1.out".* > "$PROFILE_DIR/$1-$4-${3##*/}.callgrind"; fi
  echo $((total / REQUESTS)) $((${engine:-0} / REQUESTS))
}
printf 'instructions per request (callgrind, %s requests over %s connections)\n' "$REQUESTS" "$CONNS"
printf '%-12s %12s %14s %12s %8s %8s\n' target zv-router "(I/O threads)" nginx ratio "(I/O)"
for t in $TARGETS; do
  proto=h1 path=$t nginx_port=$NGINX_PORT
  if [[ $t == h2:* ]]; then proto=h2 path=${t#h2:} nginx_port=$((NGINX_PORT + 10)); fi
  read -r r re < <(count router "$router_pid" "http://127.0.0.1:$EXT_PORT$path" "$proto")
  read -r n _ < <(count nginx "$nginx_pid" "http://127.0.0.1:$nginx_port$path" "$proto")
  awk -v t="$t" -v r="$r" -v re="$re" -v n="$n" \
    'BEGIN { printf "%-12s %12d %14d %12d %8.2f %8.2f\n", t, r, re, n, r/n, re/n }'
done
