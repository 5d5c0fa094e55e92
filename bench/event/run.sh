#!/usr/bin/env bash
# Webhook deliveries per second: our delivery path (body, headers, the
# AsyncClient on curl multi) beside a plain curl-multi POST loop sending the
# same body, both to nginx answering "return 204", with the same threads and
# requests in flight, pinned to the same cores, in interleaved rounds. Both
# send the same header fields. Then latency: one delivery at a time through
# the handler beside one plain POST at a time on a kept-alive curl handle,
# p50 and p99 of each round.
#
#   bench/event/run.sh                      # DELIVERIES=50000 THREADS=2 IN_FLIGHT=256 ROUNDS=3 ONE_BY_ONE=2000
#   BUILD_DIR=build CORES=2-5 bench/event/run.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench-event}
deliveries=${DELIVERIES:-50000}
threads=${THREADS:-2}
in_flight=${IN_FLIGHT:-256}
rounds=${ROUNDS:-3}
one_by_one=${ONE_BY_ONE:-2000}
cores=${CORES:-0-3}
source "$root/bench/lib.sh"

for tool in nginx taskset cmake ninja; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DZV_DIRS="platform;commons;accessclient;api;event;bench/event" >/dev/null
fi
ninja -C "$build" zv_bench_event_delivery >/dev/null
driver=$(find "$build" -name zv_bench_event_delivery -type f -perm -u+x | head -1)

tmp=$(mktemp -d)
nginx_pid=
cleanup() {
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# A free port: another program may hold the first one drawn.
port=$((20000 + RANDOM % 40000))
while ss -ltn | awk '{print $4}' | grep -q ":$port\$"; do port=$((20000 + RANDOM % 40000)); done
write_nginx_conf "$tmp" 2 <<CONF
  server {
    listen 127.0.0.1:$port;
    keepalive_requests 1000000;
    location / { return 204; }
  }
CONF
start_nginx "$tmp" &
nginx_pid=$!
wait_port "$port"
url="http://127.0.0.1:$port/hook"

echo "deliveries=$deliveries threads=$threads in_flight=$in_flight cores=$cores receiver=nginx (return 204)"
taskset -c "$cores" "$driver" zv "$url" 2000 "$threads" "$in_flight" >/dev/null  # warm-up
for r in $(seq 1 "$rounds"); do
  ours=$(taskset -c "$cores" "$driver" zv "$url" "$deliveries" "$threads" "$in_flight")
  plain=$(taskset -c "$cores" "$driver" curl "$url" "$deliveries" "$threads" "$in_flight")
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
