#!/usr/bin/env bash
# Webhook deliveries per second: our delivery path (body, headers, the
# AsyncClient on curl multi) beside a plain curl-multi POST loop sending the
# same body, both to nginx answering "return 204", with the same threads and
# requests in flight, pinned to the same cores, in interleaved rounds. Both
# send the same header fields. Then latency: one delivery at a time through
# the handler beside one plain POST at a time on a kept-alive curl handle;
# and one event at a time on the whole road (the stand-in, zv-router and
# zv-event as a user starts them, the rate limiter off, PostEvent over gRPC
# through the router's internal entry point, the webhook to a receiver that
# notes the arrival) beside a direct POST of the same body to the same kind
# of receiver: p50 and p99 of each round.
#
#   bench/event/run.sh                      # DELIVERIES=50000 THREADS=2 IN_FLIGHT=256 ROUNDS=3 ONE_BY_ONE=2000
#   BUILD_DIR=build CORES=8-15 bench/event/run.sh
#   ROAD=0 bench/event/run.sh               # without the whole road
#   ROAD=only bench/event/run.sh            # only the whole road
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench-event}
deliveries=${DELIVERIES:-50000}
threads=${THREADS:-2}
in_flight=${IN_FLIGHT:-256}
rounds=${ROUNDS:-3}
one_by_one=${ONE_BY_ONE:-2000}
road_count=${ROAD_COUNT:-1000}
road=${ROAD:-1}
cores=${CORES:-0-3}
source "$root/bench/lib.sh"
source "$root/bench/event/receiver.sh"

for tool in nginx taskset cmake ninja curl openssl; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DZV_DIRS="platform;commons;accessclient;api;testing;router;cmd/zv-standin;cmd/zv-router;cmd/zv-event;event;bench/event" >/dev/null
fi
targets=(zv_bench_event_delivery)
[[ $road != 0 ]] && targets+=(zv-standin zv-router zv-event)
ninja -C "$build" -j "${ZV_JOBS:-4}" "${targets[@]}" >/dev/null
driver=$(find "$build" -name zv_bench_event_delivery -type f -perm -u+x | head -1)

tmp=$(mktemp -d)
nginx_pid=
pids=()
cleanup() {
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null || true
  # TERM: programs started with & in a script ignore SIGINT.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; wait "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

if [[ $road != only ]]; then
start_receiver "$tmp" "$cores"  # on the same cores as the driver
url=$receiver_url

echo "deliveries=$deliveries threads=$threads in_flight=$in_flight cores=$cores receiver=nginx (return 204)"
for side in zv curl; do taskset -c "$cores" "$driver" "$side" "$url" 2000 "$threads" "$in_flight" >/dev/null; done  # warm-up
# Each run opens its connections and makes a few warm-up deliveries before
# its clock starts; the side that goes first alternates between rounds.
for r in $(seq 1 "$rounds"); do
  if ((r % 2)); then
    ours=$(taskset -c "$cores" "$driver" zv "$url" "$deliveries" "$threads" "$in_flight")
    plain=$(taskset -c "$cores" "$driver" curl "$url" "$deliveries" "$threads" "$in_flight")
  else
    plain=$(taskset -c "$cores" "$driver" curl "$url" "$deliveries" "$threads" "$in_flight")
    ours=$(taskset -c "$cores" "$driver" zv "$url" "$deliveries" "$threads" "$in_flight")
  fi
  awk -v r="$r" -v a="$ours" -v b="$plain" \
    'BEGIN { printf "round %d: zv %d/s, curl-multi %d/s, ratio %.2f\n", r, a, b, a / b }'
done

echo "one at a time: $one_by_one deliveries per round (p50 / p99, microseconds)"
taskset -c "$cores" "$driver" zv-latency "$url" 200 >/dev/null  # warm-up
for r in $(seq 1 "$rounds"); do
  read -r a50 a99 < <(taskset -c "$cores" "$driver" zv-latency "$url" "$one_by_one")
  read -r b50 b99 < <(taskset -c "$cores" "$driver" curl-latency "$url" "$one_by_one")
  awk -v r="$r" -v a50="$a50" -v a99="$a99" -v b50="$b50" -v b99="$b99" \
    'BEGIN { printf "round %d: zv p50 %.0f p99 %.0f, direct POST p50 %.0f p99 %.0f, ratio p50 %.2f p99 %.2f\n", r, a50, a99, b50, b99, a50 / b50, a99 / b99 }'
done
fi

[[ $road != 0 ]] || exit 0

# The whole road: the stand-in, zv-router and zv-event on a fresh home, on
# the same cores as the driver.
wait_http() {  # url pid [tries of 0.1 s]: false when the program ended first or never answered
  for _ in $(seq "${3:-600}"); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  echo "run.sh: $1 not answering" >&2
  for log in "$tmp"/*.log; do echo "--- $log" >&2; tail -5 "$log" >&2; done
  return 1
}
stop_stack() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; wait "${pids[i]}" 2>/dev/null || true; done
  pids=()
}
# The three programs on fresh ports (another program may take a port drawn
# before it is bound: the start is tried again on new ones).
start_stack() {
  access_port=$(free_port); repo_port=$(free_port); ext_port=$(free_port); int_port=$(free_port)
  api_port=$(free_port); grpc_port=$(free_port)
  rm -rf "$tmp/home" "$tmp"/*.log
  join_key=$(openssl rand -hex 16)
  echo "$join_key" >"$tmp/join.key"
  taskset -c "$cores" "$build/cmd/zv-standin/zv-standin" --join-key-file "$tmp/join.key" --host 127.0.0.1 \
    --access-port "$access_port" --repository-port "$repo_port" --admin-password-file "$tmp/admin.password" \
    --control --register-router "localhost:$int_port" --node-id bench-node >"$tmp/standin.log" 2>&1 &
  pids+=($!)
  wait_http "http://127.0.0.1:$access_port/access/api/v1/system/ping" $! || return 1
  curl -fsS -o /dev/null -X POST "http://127.0.0.1:$access_port/_standin/event-data" \
    -d '{"domains":[{"id":"artifacts","name":"Artifacts","service":"zvdp","eventTypes":[]}]}' || return 1
  mkdir -p "$tmp/home"
  local shared=(ZV_PRODUCT_HOME="$tmp/home" ZV_SHARED_NODE_IP=127.0.0.1 ZV_SHARED_NODE_ID=bench-node
    ZV_SHARED_ZORVIKURL="http://127.0.0.1:$access_port" ZV_SHARED_SECURITY_JOINKEY="$join_key"
    ZV_SHARED_SECURITY_MASTERKEY="$(openssl rand -hex 32)" ZV_ROUTER_ENTRYPOINTS_INTERNALPORT="$int_port")
  env "${shared[@]}" ZV_ROUTER_SERVICEREGISTRY_SKIPJOINCONNECTIVITYTEST=true ZV_ROUTER_ENTRYPOINTS_EXTERNALPORT="$ext_port" \
    ZV_ROUTER_ENTRYPOINTS_GANTRYAPIPORT="$api_port" ZV_ROUTER_ENTRYPOINTS_GRPCPORT="$grpc_port" \
    taskset -c "$cores" "$build/cmd/zv-router/zv-router" >"$tmp/router.log" 2>&1 &
  pids+=($!)
  local router=$!
  wait_http "http://127.0.0.1:$ext_port/router/api/v1/system/ping" $router 1200 || return 1
  wait_http "http://127.0.0.1:$int_port/access/api/v1/system/ping" $router 1200 || return 1
  env "${shared[@]}" ZV_EVENT_PORT=0 ZV_EVENT_GRPCPORT=0 ZV_EVENT_RATELIMIT_FREQUENCY=-1 \
    taskset -c "$cores" "$build/cmd/zv-event/zv-event" >"$tmp/event.log" 2>&1 &
  pids+=($!)
  wait_http "http://127.0.0.1:$int_port/event/api/v1/system/ping" $! 1200 || return 1
}
started=0
for attempt in 1 2 3; do
  if start_stack; then started=1; break; fi
  stop_stack
done
[[ $started == 1 ]] || { echo "run.sh: the stand-in, zv-router and zv-event did not start" >&2; exit 1; }
token() {  # the stand-in's token for the JSON request $1
  curl -fsS -X POST "http://127.0.0.1:$access_port/_standin/token" -d "$1" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p'
}
service=$(token '{"admin_service_id":"zvdp@bench-node"}')
admin=$(token '{"claims":{"sub":"zvac@x/users/root","scp":"applied-permissions/admin"}}')

echo "whole road: $road_count events one at a time, PostEvent through the router's internal entry point to the webhook's arrival (p50 / p99, microseconds)"
taskset -c "$cores" "$driver" road "$int_port" "$service" "$admin" 100 >/dev/null  # warm-up
for r in $(seq 1 "$rounds"); do
  read -r a50 a99 < <(taskset -c "$cores" "$driver" road "$int_port" "$service" "$admin" "$road_count")
  read -r b50 b99 < <(taskset -c "$cores" "$driver" direct "$int_port" "$service" "$admin" "$road_count")
  awk -v r="$r" -v a50="$a50" -v a99="$a99" -v b50="$b50" -v b99="$b99" \
    'BEGIN { printf "round %d: road p50 %.0f p99 %.0f, direct POST p50 %.0f p99 %.0f, ratio p50 %.2f p99 %.2f\n", r, a50, a99, b50, b99, a50 / b50, a99 / b99 }'
done
