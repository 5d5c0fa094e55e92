#!/usr/bin/env bash
# Load benchmark of the proxy engine against nginx, same backend, same
# threads, loopback only, bounded time. Prints rates, p99 latencies, ratios,
# then the in-process route-lookup and apply benchmarks.
# Usage: bench/gantry/run.sh [build-dir]   (env: THREADS, CONNS, DURATION)
set -euo pipefail
BUILD=${1:-build}
BIN="$BUILD/bench/gantry"
THREADS=${THREADS:-4}
CONNS=${CONNS:-100}
DURATION=${DURATION:-10s}
BACKEND_PORT=${BACKEND_PORT:-18180}
ENGINE_PORT=${ENGINE_PORT:-18181}
NGINX_PORT=${NGINX_PORT:-18182}
ENGINE5K_PORT=${ENGINE5K_PORT:-18183}
TMP=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$TMP"; }
trap cleanup EXIT

. "$(dirname "$0")/../lib.sh"

"$BIN/gantry_bench_backend" "$BACKEND_PORT" "$THREADS" & pids+=($!)
"$BIN/gantry_bench_engine" "$ENGINE_PORT" "http://127.0.0.1:$BACKEND_PORT" "$THREADS" & pids+=($!)
"$BIN/gantry_bench_engine" "$ENGINE5K_PORT" "http://127.0.0.1:$BACKEND_PORT" "$THREADS" 5000 & pids+=($!)
write_nginx_proxy_conf "$TMP" "$THREADS" "$NGINX_PORT" "$BACKEND_PORT"
start_nginx "$TMP" & pids+=($!)
for p in "$BACKEND_PORT" "$ENGINE_PORT" "$ENGINE5K_PORT" "$NGINX_PORT"; do wait_port "$p"; done

run_wrk() { # name url -> "rate p99_ms"
  local out
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "$2")
  echo "$out" > "$TMP/$1.txt"
  local rate p99
  rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}' <<<"$out")
  echo "$rate $p99"
}
# Warm both up, then measure.
wrk -t2 -c10 -d1s "http://127.0.0.1:$ENGINE_PORT/" >/dev/null
wrk -t2 -c10 -d1s "http://127.0.0.1:$NGINX_PORT/" >/dev/null
read -r g_rate g_p99 < <(run_wrk gantry "http://127.0.0.1:$ENGINE_PORT/x")
read -r n_rate n_p99 < <(run_wrk nginx "http://127.0.0.1:$NGINX_PORT/x")
read -r k_rate k_p99 < <(run_wrk gantry5k "http://127.0.0.1:$ENGINE5K_PORT/decoy4321/x")

printf '%-24s %12s %10s\n' "proxy" "req/s" "p99 ms"
printf '%-24s %12s %10s\n' "gantry" "$g_rate" "$g_p99"
printf '%-24s %12s %10s\n' "nginx" "$n_rate" "$n_p99"
printf '%-24s %12s %10s\n' "gantry 5000 frontends" "$k_rate" "$k_p99"
awk -v a="$g_rate" -v b="$n_rate" -v c="$g_p99" -v d="$n_p99" \
  'BEGIN { printf "rate ratio gantry/nginx: %.2f   p99 ratio gantry/nginx: %.2f\n", a/b, c/d }'
awk -v a="$g_rate" -v k="$k_rate" -v t="$THREADS" \
  'BEGIN { printf "cost of 5000 frontends per request: %.2f us of engine time\n", (t/k - t/a) * 1e6 }'

"$BIN/gantry_route_bench" --benchmark_min_time=0.5
