#!/usr/bin/env bash
# Load benchmark of the whole router against nginx: the stand-in, zv-router on
# a fresh home, and the engine benchmark's backend registered with the router
# as a node's service would be; wrk then runs through the router's external
# entry point and through nginx to the same backend, same threads, loopback.
# Prints rates, p99 latencies and ratios.
# Usage: bench/router/run.sh [build-dir]   (env: THREADS, CONNS, DURATION)
set -euo pipefail
BUILD=${1:-build}
THREADS=${THREADS:-4}
CONNS=${CONNS:-100}
DURATION=${DURATION:-10s}
BASE=${BASE_PORT:-18280}
BACKEND_PORT=$BASE ACCESS_PORT=$((BASE + 1)) REPO_PORT=$((BASE + 2)) EXT_PORT=$((BASE + 3))
INT_PORT=$((BASE + 4)) API_PORT=$((BASE + 5)) GRPC_PORT=$((BASE + 6)) NGINX_PORT=$((BASE + 7))
for b in bench/gantry/gantry_bench_backend cmd/zv-standin/zv-standin cmd/zv-router/zv-router bench/router/zv_bench_register; do
  [[ -x "$BUILD/$b" ]] || { echo "missing $BUILD/$b; build first" >&2; exit 1; }
done
TMP=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -INT "${pids[i]}" 2>/dev/null || true; wait "${pids[i]}" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT
. "$(dirname "$0")/../lib.sh"
wait_http() { for _ in $(seq 300); do curl -fsS -o /dev/null "$1" 2>/dev/null && return 0; sleep 0.1; done; echo "$1 not answering" >&2; exit 1; }

join_key=$(openssl rand -hex 16)
echo "$join_key" > "$TMP/join.key"
"$BUILD/bench/gantry/gantry_bench_backend" "$BACKEND_PORT" "$THREADS" & pids+=($!)
"$BUILD/cmd/zv-standin/zv-standin" --join-key-file "$TMP/join.key" --host 127.0.0.1 --access-port "$ACCESS_PORT" \
  --repository-port "$REPO_PORT" --admin-password-file "$TMP/admin.password" >"$TMP/standin.log" 2>&1 & pids+=($!)
wait_http "http://127.0.0.1:$ACCESS_PORT/access/api/v1/system/ping"
mkdir -p "$TMP/home"
env ZV_PRODUCT_HOME="$TMP/home" ZV_SHARED_NODE_IP=127.0.0.1 ZV_SHARED_NODE_ID=bench-node \
  ZV_SHARED_ZORVIKURL="http://127.0.0.1:$ACCESS_PORT" ZV_SHARED_SECURITY_JOINKEY="$join_key" \
  ZV_SHARED_SECURITY_MASTERKEY="$(openssl rand -hex 32)" ZV_ROUTER_SERVICEREGISTRY_SKIPJOINCONNECTIVITYTEST=true \
  ZV_ROUTER_ENTRYPOINTS_EXTERNALPORT="$EXT_PORT" ZV_ROUTER_ENTRYPOINTS_INTERNALPORT="$INT_PORT" \
  ZV_ROUTER_ENTRYPOINTS_GANTRYAPIPORT="$API_PORT" ZV_ROUTER_ENTRYPOINTS_GRPCPORT="$GRPC_PORT" \
  "$BUILD/cmd/zv-router/zv-router" >"$TMP/router.log" 2>&1 & pids+=($!)
wait_http "http://127.0.0.1:$EXT_PORT/router/api/v1/system/ping"
"$BUILD/bench/router/zv_bench_register" "localhost:$GRPC_PORT" zvbench@bench1 bench-node "$BACKEND_PORT" '/bench/.*'
wait_http "http://127.0.0.1:$EXT_PORT/bench/x"

write_nginx_proxy_conf "$TMP" "$THREADS" "$NGINX_PORT" "$BACKEND_PORT"
start_nginx "$TMP" & pids+=($!)
wait_http "http://127.0.0.1:$NGINX_PORT/bench/x"

run_wrk() { # url -> "rate p99_ms"
  local out rate p99
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "$1")
  rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}' <<<"$out")
  if grep -q "Non-2xx" <<<"$out"; then echo "warning: non-2xx answers from $1" >&2; fi
  echo "$rate $p99"
}
wrk -t2 -c10 -d1s "http://127.0.0.1:$EXT_PORT/bench/x" >/dev/null
wrk -t2 -c10 -d1s "http://127.0.0.1:$NGINX_PORT/bench/x" >/dev/null
read -r r_rate r_p99 < <(run_wrk "http://127.0.0.1:$EXT_PORT/bench/x")
read -r n_rate n_p99 < <(run_wrk "http://127.0.0.1:$NGINX_PORT/bench/x")

printf '%-24s %12s %10s\n' "proxy" "req/s" "p99 ms"
printf '%-24s %12s %10s\n' "zv-router (external)" "$r_rate" "$r_p99"
printf '%-24s %12s %10s\n' "nginx" "$n_rate" "$n_p99"
awk -v a="$r_rate" -v b="$n_rate" -v c="$r_p99" -v d="$n_p99" \
  'BEGIN { printf "rate ratio router/nginx: %.2f   p99 ratio router/nginx: %.2f\n", a/b, c/d }'
