#!/usr/bin/env bash
# HTTP/2 load benchmark: gRPC unary calls (h2load posting a gRPC frame, and a
# grpc++ client) through the engine (h2c backend), straight to the backend,
# and through nginx (grpc_pass); same threads, loopback only, bounded time.
# Prints rates, p99 latencies and ratios.
# Usage: bench/gantry/run_h2.sh [build-dir]   (env: THREADS, CONNS, STREAMS, DURATION in seconds)
set -euo pipefail
BUILD=${1:-build}
BIN="$BUILD/bench/gantry"
THREADS=${THREADS:-4}
CONNS=${CONNS:-16}
STREAMS=${STREAMS:-16}
SECONDS_=${DURATION:-10}
BACKEND_PORT=${BACKEND_PORT:-18190}
ENGINE_PORT=${ENGINE_PORT:-18191}
NGINX_PORT=${NGINX_PORT:-18192}
TMP=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$TMP"; }
trap cleanup EXIT

. "$(dirname "$0")/../lib.sh"

"$BIN/gantry_bench_grpc_backend" "$BACKEND_PORT" & pids+=($!)
"$BIN/gantry_bench_engine" "$ENGINE_PORT" "h2c://127.0.0.1:$BACKEND_PORT" "$THREADS" & pids+=($!)
write_nginx_conf "$TMP" "$THREADS" <<CONF
  upstream grpc_origin { server 127.0.0.1:$BACKEND_PORT; keepalive 1000; keepalive_requests 100000000; }
  server {
    listen 127.0.0.1:$NGINX_PORT http2 reuseport;
    # Connections stay open for the whole run, as the engine's do.
    keepalive_requests 100000000;
    http2_max_concurrent_streams 1024;
    location / { grpc_pass grpc://grpc_origin; }
  }
CONF
start_nginx "$TMP" & pids+=($!)
for p in "$BACKEND_PORT" "$ENGINE_PORT" "$NGINX_PORT"; do wait_port "$p"; done

# An empty PingRequest as one gRPC message: no compression, length 0.
printf '\x00\x00\x00\x00\x00' > "$TMP/ping.bin"
PATH_="/com.zorvik.router.v1.system.HealthResource/Ping"

run_h2load() { # name port -> "rate p99_ms"
  local out
  out=$(h2load -t"$THREADS" -c"$CONNS" -m"$STREAMS" -D "$SECONDS_" --warm-up-time=1 \
    -H 'content-type: application/grpc' -H 'te: trailers' -d "$TMP/ping.bin" \
    --log-file "$TMP/$1.log" "http://127.0.0.1:$2$PATH_")
  echo "$out" > "$TMP/$1.txt"
  local rate p99 ok
  rate=$(awk '/^finished in/ {gsub(",", "", $4); print $4}' <<<"$out")
  ok=$(awk '/^status codes:/ {print $3}' <<<"$out")
  p99=$(awk '{print $3}' "$TMP/$1.log" | sort -n | awk '{v[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.3f", v[i]/1000}')
  echo "$rate $p99 $ok"
}

printf 'h2load: %s threads, %s connections, %s streams each, %ss\n' "$THREADS" "$CONNS" "$STREAMS" "$SECONDS_"
read -r g_rate g_p99 g_ok < <(run_h2load gantry "$ENGINE_PORT")
read -r d_rate d_p99 d_ok < <(run_h2load direct "$BACKEND_PORT")
read -r n_rate n_p99 n_ok < <(run_h2load nginx "$NGINX_PORT")
printf '%-24s %12s %10s %12s\n' "path" "req/s" "p99 ms" "2xx"
printf '%-24s %12s %10s %12s\n' "gantry (h2c backend)" "$g_rate" "$g_p99" "$g_ok"
printf '%-24s %12s %10s %12s\n' "direct" "$d_rate" "$d_p99" "$d_ok"
printf '%-24s %12s %10s %12s\n' "nginx grpc_pass" "$n_rate" "$n_p99" "$n_ok"
awk -v a="$g_rate" -v b="$n_rate" -v c="$g_p99" -v d="$n_p99" -v e="$d_rate" \
  'BEGIN { printf "rate gantry/nginx: %.2f   p99 gantry/nginx: %.2f   rate gantry/direct: %.2f\n", a/b, c/d, a/e }'

echo
printf 'grpc++ unary client: %s threads, one channel each, %ss\n' "$THREADS" "$SECONDS_"
read -r gc_rate gc_p99 gc_err _ < <("$BIN/gantry_bench_grpc_client" "127.0.0.1:$ENGINE_PORT" "$THREADS" "$SECONDS_")
read -r dc_rate dc_p99 dc_err _ < <("$BIN/gantry_bench_grpc_client" "127.0.0.1:$BACKEND_PORT" "$THREADS" "$SECONDS_")
read -r nc_rate nc_p99 nc_err _ < <("$BIN/gantry_bench_grpc_client" "127.0.0.1:$NGINX_PORT" "$THREADS" "$SECONDS_")
printf '%-24s %12s %10s %8s\n' "path" "calls/s" "p99 ms" "errors"
printf '%-24s %12s %10s %8s\n' "gantry (h2c backend)" "$gc_rate" "$gc_p99" "$gc_err"
printf '%-24s %12s %10s %8s\n' "direct" "$dc_rate" "$dc_p99" "$dc_err"
printf '%-24s %12s %10s %8s\n' "nginx grpc_pass" "$nc_rate" "$nc_p99" "$nc_err"
awk -v a="$gc_rate" -v b="$nc_rate" -v c="$gc_p99" -v d="$nc_p99" \
  'BEGIN { printf "rate gantry/nginx: %.2f   p99 gantry/nginx: %.2f\n", a/b, c/d }'
