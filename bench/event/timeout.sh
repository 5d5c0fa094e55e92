#!/usr/bin/env bash
# How late zv-event's webhook time-out fires with many deliveries pending:
# zv-event as a user starts it (rate limiting off, one attempt per delivery,
# a time-out of TIMEOUT_MS), events naming subscriptions whose receivers
# take every connection and never answer; the time from each connection's
# accept to zv-event closing it, beside the time-out itself, in interleaved
# rounds pinned to CORES. The driver, zv-event and the receivers share the
# cores. Deliveries past what the hard limit of descriptors lets one
# process hold fail at once, logged as such; the line says how many.
#
#   bench/event/timeout.sh                 # PENDING=50000 TIMEOUT_MS=3000 ROUNDS=3 CORES=0-3
#   BUILD_DIR=build CORES=8-11 bench/event/timeout.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench-event}
pending=${PENDING:-50000}
timeout_ms=${TIMEOUT_MS:-3000}
rounds=${ROUNDS:-3}
cores=${CORES:-0-3}
source "$root/bench/lib.sh"

for tool in taskset cmake ninja; do
  command -v "$tool" >/dev/null || { echo "timeout.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DZV_DIRS="platform;commons;accessclient;api;testing;router;cmd/zv-standin;cmd/zv-router;cmd/zv-event;event;bench/event" >/dev/null
fi
ninja -C "$build" -j "${ZV_JOBS:-4}" zv_bench_event_timeout zv-event >/dev/null
driver=$(find "$build" -name zv_bench_event_timeout -type f -perm -u+x | head -1)
event=$(find "$build" -path '*cmd/zv-event/zv-event' -type f -perm -u+x | head -1)

echo "pending=$pending timeout=${timeout_ms}ms cores=$cores descriptors: soft $(ulimit -Sn) hard $(ulimit -Hn)"
for r in $(seq 1 "$rounds"); do
  read -r _ held _ failed _ p50 _ p99 _ max < <(taskset -c "$cores" "$driver" "$event" "$pending" "$timeout_ms")
  awk -v r="$r" -v h="$held" -v f="$failed" -v a="$p50" -v b="$p99" -v c="$max" -v t="$timeout_ms" \
    'BEGIN { printf "round %d: %d held a connection, %d found no descriptor; held p50 %d p99 %d max %d ms; ratio to the time-out p50 %.3f p99 %.3f max %.3f\n", r, h, f, a, b, c, a / t, b / t, c / t }'
done
